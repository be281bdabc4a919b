// The compiler: exact instruction sequences of source snippets, the syntax
// and lexical error messages, the limits, and robustness against random,
// truncated and deeply nested input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"
#include "object.h"
#include "opcodes.h"
#include "state.h"

namespace {

// Owns one interpreter for the length of a test. It opens no libraries, unlike a full setup, so a
// chunk that is run here sees only what a test registers by hand, as LongNames does with its
// collector. The destructor closes the state, so pass it by reference: a copy would close the same
// state twice.
struct State {
  kiv_State *L;
  State() : L(kivL_newstate()) {}
  ~State() { kiv_close(L); }
};

// A cursor over text owned by someone else. piece_reader moves p forward and shrinks n in step, so
// p + n stays at the end of the text, which must outlive the load that reads it.
struct Source {
  const char *p;
  size_t n;
};

// Hands the text out in small pieces so that tokens straddle blocks.
const char *piece_reader(kiv_State *, void *ud, size_t *size) {
  Source *s = static_cast<Source *>(ud);
  // End of input is told by the null pointer alone; *size stays as it was. An empty source takes
  // this path on the first call.
  if (s->n == 0) return nullptr;
  // A piece has at most 7 bytes, so a 17-byte source arrives as 7, 7 and 3, and a name of 8
  // characters or more cannot fit in one piece.
  size_t k = s->n < 7 ? s->n : 7;
  const char *p = s->p;
  s->p += k;
  s->n -= k;
  *size = k;
  return p;
}

// Leaves one value on the stack, either the compiled function or an error message, and the caller
// has to remove it. The leading "=" of the default name is not part of what messages show, which
// is why the expected texts begin with "src:". The length comes from the string, so zero bytes in
// random input are passed on like others.
int load(kiv_State *L, const std::string &src, const char *name = "=src") {
  Source s{src.data(), src.size()};
  return kiv_load(L, piece_reader, &s, name, nullptr);
}

// Renders a constant so that differing values normally read differently: strings are quoted, which
// keeps K"1" apart from K1, and negative zero prints as K-0. Numbers carry 14 significant digits,
// so close large values can coincide: 2^53 and 2^53 + 1 both print as K9.007199254741e+15.
std::string constant_text(const Value *k) {
  char buf[64];
  switch (basic_type(k)) {
    case KIV_TYPE_NIL: return "Knil";
    case KIV_TYPE_BOOLEAN: return bool_value(k) ? "Ktrue" : "Kfalse";
    case KIV_TYPE_NUMBER:
      // NaN is caught before snprintf because C libraries differ in how they spell it and may add
      // a sign, which would make the expected text depend on the platform.
      if (std::isnan(num_value(k))) return "Knan";
      snprintf(buf, sizeof buf, "K%.14g", num_value(k));
      return buf;
    case KIV_TYPE_STRING: return "K\"" + std::string(svalue(k), str_value(k)->len) + "\"";
    default: return "K?";
  }
}

// An operand as the listing shows it: a register or count as a number, a
// register-or-constant that is a constant as K followed by its value.
std::string operand(const Proto *p, int v, OpArgMask mode) {
  // Both tests are needed. The mode says whether the field may name a constant at all; a plain
  // count such as the 511 in "SETLIST 0 50 511" has to print as a number, whatever ISK makes of
  // it. INDEXK then turns the marked operand into an index into the constants.
  if (mode == OpArgK && ISK(v)) return constant_text(&p->constants[INDEXK(v)]);
  return std::to_string(v);
}

// One function: its instructions, then its upvalues as [name:in_stack:index].
std::string list_proto(const Proto *p) {
  // Walks the code array in order and lets each opcode's mode decide how its fields are decoded
  // and shown, so the text follows the instruction table and needs no case per opcode.
  std::string out;
  for (int pc = 0; pc < p->size_code; pc++) {
    Instruction i = p->code[pc];
    OpCode op = GET_OPCODE(i);
    if (pc) out += "; ";
    out += kivP_opnames[op];
    out += " ";
    switch (getOpMode(op)) {
      case iABC:
        out += std::to_string(GETARG_A(i));
        // Operands the opcode does not use are left out, not printed as 0. That is why MOVE shows
        // two numbers and CALL three.
        if (getBMode(op) != OpArgN) out += " " + operand(p, GETARG_B(i), getBMode(op));
        if (getCMode(op) != OpArgN) out += " " + operand(p, GETARG_C(i), getCMode(op));
        break;
      case iABx:
        out += std::to_string(GETARG_A(i));
        // Here the operand is a full-width index with no register alternative, so it goes straight
        // to the constants without ISK or INDEXK. LOADK shows the value, while the index in
        // "CLOSURE 1 0" stays a number because it selects a nested function.
        if (getBMode(op) == OpArgK)
          out += " " + constant_text(&p->constants[GETARG_Bx(i)]);
        else if (getBMode(op) != OpArgN)
          out += " " + std::to_string(GETARG_Bx(i));
        break;
      // The second number is a signed distance counted from the following instruction. In "while i
      // < 3 do i = i + 1 end" the closing JMP is instruction 4, so -4 leads to 4 + 1 - 4 = 1, the
      // LT that tests the condition again.
      case iAsBx:
        out += std::to_string(GETARG_A(i)) + " " + std::to_string(GETARG_sBx(i));
        break;
      case iAx:
        out += std::to_string(GETARG_Ax(i));
        break;
    }
  }
  if (p->size_upvalues > 0) {
    out += " [";
    for (int u = 0; u < p->size_upvalues; u++) {
      // in_stack tells what index refers to: 1 means a register of the enclosing function, 0 one
      // of its upvalues. So [x:1:0] captures register 0 directly, and [_ENV:0:0] passes on the
      // enclosing function's first upvalue. A descriptor without a name prints "?", since a null
      // name has no bytes to read.
      const UpvalueDesc &d = p->upvalues[u];
      if (u) out += " ";
      out += std::string(d.name ? str_bytes(d.name) : "?") + ":" + std::to_string(d.in_stack) +
             ":" + std::to_string(d.index);
    }
    out += "]";
  }
  return out;
}

// The main function and every nested one, depth first, separated by " || ".
void list_tree(const Proto *p, std::string &out) {
  // The same string is shared by the whole recursion, and being non-empty is what marks that a
  // function came before. Start with an empty string, or the listing opens with a separator.
  if (!out.empty()) out += " || ";
  out += list_proto(p);
  for (int i = 0; i < p->size_protos; i++) list_tree(p->protos[i], out);
}

// Reads the stack slot just below top, so it is valid only straight after a successful load, while
// the compiled function is still there. The prototype is borrowed from that closure: finish with
// it before popping, as a later collection may free it.
const Proto *top_proto(kiv_State *L) { return kclosure_value(L->top - 1)->proto; }

// Turns source into comparable text in both outcomes. A failed load becomes "error: " plus the
// message, so a case that does not compile shows the reason in the mismatch. Both paths copy what
// they need into a std::string before popping, and leave the stack as they found it.
std::string listing(kiv_State *L, const std::string &src) {
  if (load(L, src) != KIV_OK) {
    std::string msg = kiv_tostring(L, -1);
    kiv_pop(L, 1);
    return "error: " + msg;
  }
  std::string out;
  list_tree(top_proto(L), out);
  kiv_pop(L, 1);
  return out;
}

// The reverse of listing: the error message is the normal result. Success gives "loaded" and a
// status other than a syntax error is put in front of the message, so neither can be mistaken for
// an expected syntax message. One value is popped in each case, the function or the message.
std::string load_error(kiv_State *L, const std::string &src, const char *name = "=src") {
  int st = load(L, src, name);
  // The string check comes first because building a std::string from a null pointer is undefined.
  // After a successful load the top value is a function, so this gives "(no message)", which is
  // then dropped.
  std::string msg = kiv_isstring(L, -1) ? kiv_tostring(L, -1) : "(no message)";
  kiv_pop(L, 1);
  if (st == KIV_OK) return "loaded";
  if (st != KIV_ERR_SYNTAX) return "status " + std::to_string(st) + ": " + msg;
  return msg;
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// "prefix1, prefix2, ..., prefixN"
std::string names(const char *prefix, int n, const char *sep = ", ") {
  std::string out;
  for (int i = 1; i <= n; i++) {
    if (i > 1) out += sep;
    // Numbering starts at 1. With an empty prefix the result is a list of number literals, so
    // names("", 3) gives "1, 2, 3", which the register limit test uses as call arguments.
    out += prefix + std::to_string(i);
  }
  return out;
}

// A source snippet and the exact text that listing must produce for it, nested functions included.
struct CodeCase {
  const char *src;
  const char *code;
};

// Each main function ends in RETURN 0 1, even after an explicit return, and lists _ENV as its
// upvalue. Register reuse is part of what is checked. For "a, b = b, a" with a in 0 and b in 1,
// MOVE 2 1 saves b, MOVE 1 0 stores a into b, and MOVE 0 2 stores the saved value into a. Folding
// is pinned as well: 2*3+1 becomes K7, but 1/0 and 0%0 stay as instructions, and "a + 1 + 2" keeps
// two ADDs because it groups as (a + 1) + 2.
const CodeCase kCodeCases[] = {
    // locals, nil merging and assignments
    {"local a; local b", "LOADNIL 0 1; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b = 1, 2 a, b = b, a",
     "LOADK 0 K1; LOADK 1 K2; MOVE 2 1; MOVE 1 0; MOVE 0 2; RETURN 0 1 [_ENV:1:0]"},
    {"a, b = f()",
     "GETTABUP 0 0 K\"f\"; CALL 0 1 3; SETTABUP 0 K\"b\" 1; SETTABUP 0 K\"a\" 0; RETURN 0 1 "
     "[_ENV:1:0]"},
    {"local a, b, c = 1", "LOADK 0 K1; LOADNIL 1 1; RETURN 0 1 [_ENV:1:0]"},
    {"a = 1, 2", "LOADK 0 K1; LOADK 1 K2; SETTABUP 0 K\"a\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a, i; a[i], i = 1, 2",
     "LOADNIL 0 1; MOVE 2 1; LOADK 3 K1; LOADK 1 K2; SETTABLE 0 2 3; RETURN 0 1 [_ENV:1:0]"},
    {"local a, i; i, a[i] = i + 1, 20",
     "LOADNIL 0 1; ADD 2 1 K1; SETTABLE 0 1 K20; MOVE 1 2; RETURN 0 1 [_ENV:1:0]"},
    {"local x = x", "GETTABUP 0 0 K\"x\"; RETURN 0 1 [_ENV:1:0]"},
    {"local _ENV = {} y = 1", "NEWTABLE 0 0 0; SETTABLE 0 K\"y\" K1; RETURN 0 1 [_ENV:1:0]"},
    // calls, method calls, varargs, returns
    {"f(1, 2)", "GETTABUP 0 0 K\"f\"; LOADK 1 K1; LOADK 2 K2; CALL 0 3 1; RETURN 0 1 [_ENV:1:0]"},
    {"local o; o:m's'", "LOADNIL 0 0; SELF 1 0 K\"m\"; LOADK 3 K\"s\"; CALL 1 3 1; RETURN 0 1 [_ENV:1:0]"},
    {"f{} g[[x]]",
     "GETTABUP 0 0 K\"f\"; NEWTABLE 1 0 0; CALL 0 2 1; GETTABUP 0 0 K\"g\"; LOADK 1 K\"x\"; "
     "CALL 0 2 1; RETURN 0 1 [_ENV:1:0]"},
    {"f(g())",
     "GETTABUP 0 0 K\"f\"; GETTABUP 1 0 K\"g\"; CALL 1 1 0; CALL 0 0 1; RETURN 0 1 [_ENV:1:0]"},
    {"return f(x)",
     "GETTABUP 0 0 K\"f\"; GETTABUP 1 0 K\"x\"; TAILCALL 0 2 0; RETURN 0 0; RETURN 0 1 "
     "[_ENV:1:0]"},
    {"return (f(x))",
     "GETTABUP 0 0 K\"f\"; GETTABUP 1 0 K\"x\"; CALL 0 2 2; RETURN 0 2; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b = ...", "VARARG 0 3; RETURN 0 1 [_ENV:1:0]"},
    {"return ...", "VARARG 0 0; RETURN 0 0; RETURN 0 1 [_ENV:1:0]"},
    {"return 1, ...", "LOADK 0 K1; VARARG 1 0; RETURN 0 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a = (...)", "VARARG 0 2; RETURN 0 1 [_ENV:1:0]"},
    {"local a; return a", "LOADNIL 0 0; RETURN 0 2; RETURN 0 1 [_ENV:1:0]"},
    {"local a; return a, 1", "LOADNIL 0 0; MOVE 1 0; LOADK 2 K1; RETURN 1 3; RETURN 0 1 [_ENV:1:0]"},
    // constructors
    {"local t = {1, 2, 3}",
     "NEWTABLE 0 3 0; LOADK 1 K1; LOADK 2 K2; LOADK 3 K3; SETLIST 0 3 1; RETURN 0 1 [_ENV:1:0]"},
    {"local t = {f()}",
     "NEWTABLE 0 0 0; GETTABUP 1 0 K\"f\"; CALL 1 1 0; SETLIST 0 0 1; RETURN 0 1 [_ENV:1:0]"},
    {"local t = {f(), nil}",
     "NEWTABLE 0 2 0; GETTABUP 1 0 K\"f\"; CALL 1 1 2; LOADNIL 2 0; SETLIST 0 2 1; RETURN 0 1 "
     "[_ENV:1:0]"},
    {"local t = {x = 1, [2] = 2, 3; }",
     "NEWTABLE 0 1 2; SETTABLE 0 K\"x\" K1; SETTABLE 0 K2 K2; LOADK 1 K3; SETLIST 0 1 1; "
     "RETURN 0 1 [_ENV:1:0]"},
    {"local t = {...}", "NEWTABLE 0 0 0; VARARG 1 0; SETLIST 0 0 1; RETURN 0 1 [_ENV:1:0]"},
    // conditions and jumps
    {"local a, b; local c = a > b",
     "LOADNIL 0 1; LT 1 1 0; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; local c = a ~= b",
     "LOADNIL 0 1; EQ 0 0 1; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; local c = a >= 1",
     "LOADNIL 0 1; LE 1 K1 0; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; local c = not (a < b)",
     "LOADNIL 0 1; LT 0 0 1; JMP 0 1; LOADBOOL 2 0 1; LOADBOOL 2 1 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; local x = a and b",
     "LOADNIL 0 1; TESTSET 2 0 0; JMP 0 1; MOVE 2 1; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; local x = a or b",
     "LOADNIL 0 1; TESTSET 2 0 1; JMP 0 1; MOVE 2 1; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; local x = not a", "LOADNIL 0 1; NOT 2 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a, b; a = a and b", "LOADNIL 0 1; TEST 0 0; JMP 0 1; MOVE 0 1; RETURN 0 1 [_ENV:1:0]"},
    {"local a; if a then a = 1 end",
     "LOADNIL 0 0; TEST 0 0; JMP 0 1; LOADK 0 K1; RETURN 0 1 [_ENV:1:0]"},
    {"local a; if not a then a = 1 end",
     "LOADNIL 0 0; TEST 0 1; JMP 0 1; LOADK 0 K1; RETURN 0 1 [_ENV:1:0]"},
    {"local a; if a then a = 1 else a = 2 end",
     "LOADNIL 0 0; TEST 0 0; JMP 0 2; LOADK 0 K1; JMP 0 1; LOADK 0 K2; RETURN 0 1 [_ENV:1:0]"},
    {"local a; if a == 1 then a = 2 elseif a then a = 3 end",
     "LOADNIL 0 0; EQ 0 0 K1; JMP 0 2; LOADK 0 K2; JMP 0 3; TEST 0 0; JMP 0 1; LOADK 0 K3; "
     "RETURN 0 1 [_ENV:1:0]"},
    {"local x; if x then goto done end x = 1 ::done::",
     "LOADNIL 0 0; TEST 0 1; JMP 0 1; LOADK 0 K1; RETURN 0 1 [_ENV:1:0]"},
    {"if true then x = 1 end", "SETTABUP 0 K\"x\" K1; RETURN 0 1 [_ENV:1:0]"},
    {"local a = nil == false", "EQ 1 Knil Kfalse; JMP 0 1; LOADBOOL 0 0 1; LOADBOOL 0 1 0; "
                               "RETURN 0 1 [_ENV:1:0]"},
    // loops, break and goto
    {"local i = 0 while i < 3 do i = i + 1 end",
     "LOADK 0 K0; LT 0 0 K3; JMP 0 2; ADD 0 0 K1; JMP 0 -4; RETURN 0 1 [_ENV:1:0]"},
    {"local i = 0 repeat i = i + 1 until i > 2",
     "LOADK 0 K0; ADD 0 0 K1; LT 0 K2 0; JMP 0 -3; RETURN 0 1 [_ENV:1:0]"},
    {"while true do break end", "JMP 0 1; JMP 0 -2; RETURN 0 1 [_ENV:1:0]"},
    {"for i = 1, 3 do end",
     "LOADK 0 K1; LOADK 1 K3; LOADK 2 K1; FORPREP 0 0; FORLOOP 0 -1; RETURN 0 1 [_ENV:1:0]"},
    {"for i = 10, 1, -1 do x = i end",
     "LOADK 0 K10; LOADK 1 K1; LOADK 2 K-1; FORPREP 0 1; SETTABUP 0 K\"x\" 3; FORLOOP 0 -2; "
     "RETURN 0 1 [_ENV:1:0]"},
    {"for k, v in pairs(t) do end",
     "GETTABUP 0 0 K\"pairs\"; GETTABUP 1 0 K\"t\"; CALL 0 2 4; JMP 0 0; TFORCALL 0 2; "
     "TFORLOOP 2 -2; RETURN 0 1 [_ENV:1:0]"},
    {"local x; ::top:: local y; goto top",
     "LOADNIL 0 0; LOADNIL 1 0; JMP 2 -2; RETURN 0 1 [_ENV:1:0]"},
    {"do goto l; local x; ::l:: end", "JMP 0 1; LOADNIL 0 0; RETURN 0 1 [_ENV:1:0]"},
    // closures and upvalues
    {"local x = 1 local function g() return x end",
     "LOADK 0 K1; CLOSURE 1 0; RETURN 0 1 [_ENV:1:0] || GETUPVAL 0 0; RETURN 0 2; RETURN 0 1 "
     "[x:1:0]"},
    {"function f() return function() return y end end",
     "CLOSURE 0 0; SETTABUP 0 K\"f\" 0; RETURN 0 1 [_ENV:1:0] || CLOSURE 0 0; RETURN 0 2; "
     "RETURN 0 1 [_ENV:0:0] || GETTABUP 0 0 K\"y\"; RETURN 0 2; RETURN 0 1 [_ENV:0:0]"},
    {"local a; function t.x:m(b) a = self end",
     "LOADNIL 0 0; GETTABUP 1 0 K\"t\"; GETTABLE 1 1 K\"x\"; CLOSURE 2 0; SETTABLE 1 K\"m\" 2; "
     "RETURN 0 1 [_ENV:1:0] || SETUPVAL 0 0; RETURN 0 1 [a:1:0]"},
    {"do local x; g = function() return x end end",
     "LOADNIL 0 0; CLOSURE 1 0; SETTABUP 0 K\"g\" 1; JMP 1 0; RETURN 0 1 [_ENV:1:0] || "
     "GETUPVAL 0 0; RETURN 0 2; RETURN 0 1 [x:1:0]"},
    {"local function f(...) return select('#', ...) end",
     "CLOSURE 0 0; RETURN 0 1 [_ENV:1:0] || GETTABUP 0 0 K\"select\"; LOADK 1 K\"#\"; "
     "VARARG 2 0; TAILCALL 0 0 0; RETURN 0 0; RETURN 0 1 [_ENV:0:0]"},
    // operators, concatenation and constant folding
    {"local a, b, c; local d = a .. b .. c",
     "LOADNIL 0 2; MOVE 3 0; MOVE 4 1; MOVE 5 2; CONCAT 3 3 5; RETURN 0 1 [_ENV:1:0]"},
    {"x = 2*3+1", "SETTABUP 0 K\"x\" K7; RETURN 0 1 [_ENV:1:0]"},
    {"x = 1 + 2 * 3 ^ 2 ^ -1", "SETTABUP 0 K\"x\" K4.4641016151378; RETURN 0 1 [_ENV:1:0]"},
    {"x = 1/0", "DIV 0 K1 K0; SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"x = 0%0", "MOD 0 K0 K0; SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"x = 1%-0", "MOD 0 K1 K-0; SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"x = (-8)^(1/3)", "SETTABUP 0 K\"x\" Knan; RETURN 0 1 [_ENV:1:0]"},
    {"x, y = 0, -0", "LOADK 0 K0; SETTABUP 0 K\"y\" K-0; SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"x = - - 2", "SETTABUP 0 K\"x\" K2; RETURN 0 1 [_ENV:1:0]"},
    {"x = #'abc'", "LOADK 0 K\"abc\"; LEN 0 0; SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"x = 'a' .. 'b'",
     "LOADK 0 K\"a\"; LOADK 1 K\"b\"; CONCAT 0 0 1; SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
    {"local a; x = a + 1 + 2",
     "LOADNIL 0 0; ADD 1 0 K1; ADD 1 1 K2; SETTABUP 0 K\"x\" 1; RETURN 0 1 [_ENV:1:0]"},
    {"local a; x = -a", "LOADNIL 0 0; UNM 1 0; SETTABUP 0 K\"x\" 1; RETURN 0 1 [_ENV:1:0]"},
    {"x = 2^53 + 1 == 2^53",
     "EQ 1 K9.007199254741e+15 K9.007199254741e+15; JMP 0 1; LOADBOOL 0 0 1; LOADBOOL 0 1 0; "
     "SETTABUP 0 K\"x\" 0; RETURN 0 1 [_ENV:1:0]"},
};

// One interpreter serves the whole table, which works because listing restores the stack after
// each case. EXPECT is used so that one mismatch does not hide the cases after it.
TEST(Compiler, InstructionSequences) {
  State s;
  for (const CodeCase &c : kCodeCases) {
    std::string got = listing(s.L, c.src);
    EXPECT_EQ(c.code, got) << "source: " << c.src;
  }
}

// A faulty snippet and its complete message, with chunk name, line and the token it is reported
// near.
struct ErrorCase {
  const char *src;
  const char *message;
};

const ErrorCase kErrorCases[] = {
    // lexical errors, with the offending text as written
    {"x = \"abc", "src:1: unfinished string near <eof>"},
    {"x = \"abc\ny\"", "src:1: unfinished string near '\"abc'"},
    {"x = [==[abc]=]", "src:1: unfinished long string near <eof>"},
    {"--[[ abc\n\n", "src:3: unfinished long comment near <eof>"},
    {"x = [=x", "src:1: invalid long string delimiter near '[='"},
    {"x = '\\xZ'", "src:1: hexadecimal digit expected near '\\xZ'"},
    {"x = '\\x4Z'", "src:1: hexadecimal digit expected near '\\x4Z'"},
    {"x = '\\x4", "src:1: hexadecimal digit expected near '\\x4'"},
    {"x = '\\256'", "src:1: decimal escape too large near '\\256'"},
    {"x = '\\q'", "src:1: invalid escape sequence near '\\q'"},
    {"x = 3..2", "src:1: malformed number near '3..2'"},
    {"x = 0xg", "src:1: malformed number near '0x'"},
    {"x = 3e", "src:1: malformed number near '3e'"},
    {"x = 1e+", "src:1: malformed number near '1e+'"},
    {"x = 08f", "src:1: malformed number near '08f'"},
    {"x = 0x1p", "src:1: malformed number near '0x1p'"},
    {"x = 12abc", "src:1: malformed number near '12abc'"},
    {"x = @", "src:1: unexpected symbol near '@'"},
    {"x = \x01", "src:1: unexpected symbol near char(1)"},
    {"x = \xff", "src:1: unexpected symbol near char(255)"},
    // syntax errors
    {"x = = 1", "src:1: unexpected symbol near '='"},
    {"x", "src:1: syntax error near <eof>"},
    {"f() = 1", "src:1: syntax error near '='"},
    {"(x) = 1", "src:1: syntax error near '='"},
    {"a.b:c = 1", "src:1: function arguments expected near '='"},
    {"a:b 1", "src:1: function arguments expected near '1'"},
    {"for i do end", "src:1: '=' or 'in' expected near 'do'"},
    {"for i = 1 do end", "src:1: ',' expected near 'do'"},
    {"function f(a, 1) end", "src:1: <name> or '...' expected near '1'"},
    {"local 1", "src:1: <name> expected near '1'"},
    {"if x then", "src:1: 'end' expected near <eof>"},
    {"if x then\n\n", "src:3: 'end' expected (to close 'if' at line 1) near <eof>"},
    {"while x do\nend end", "src:2: <eof> expected near 'end'"},
    {"return 1 x = 2", "src:1: <eof> expected near 'x'"},
    {"do return 1; x() end", "src:1: 'end' expected near 'x'"},
    {"repeat x = 1", "src:1: 'until' expected near <eof>"},
    {"local t = {1 2}", "src:1: '}' expected near '2'"},
    {"f(1\n2)", "src:2: ')' expected (to close '(' at line 1) near '2'"},
    {"x = 1 +", "src:1: unexpected symbol near <eof>"},
    {"x = a[1", "src:1: ']' expected near <eof>"},
    {"function f() return ... end", "src:1: cannot use '...' outside a vararg function near '...'"},
    {"::a:: x = 1 ::b:: ::a::", "src:1: label 'a' already defined on line 1"},
    {"goto nowhere", "src:1: no visible label 'nowhere' for <goto> at line 1"},
    {"x = 1\nbreak\n", "src:3: <break> at line 2 not inside a loop"},
    {"do goto l; local x; ::l:: print(x) end",
     "src:1: <goto l> at line 1 jumps into the scope of local 'x'"},
    {"repeat goto l; local x; ::l:: until x",
     "src:1: <goto l> at line 1 jumps into the scope of local 'x'"},
    {"do ::l:: end goto l", "src:1: no visible label 'l' for <goto> at line 1"},
    {"local function f() break end", "src:1: <break> at line 1 not inside a loop"},
    {"while x do local function f() break end end",
     "src:1: <break> at line 1 not inside a loop"},
};

// Whole messages are compared. A snippet that compiles after all yields "loaded" and so fails its
// case with a readable difference.
TEST(Compiler, ErrorMessages) {
  State s;
  for (const ErrorCase &c : kErrorCases)
    EXPECT_EQ(c.message, load_error(s.L, c.src)) << "source: " << c.src;
}

// The first character of the chunk name selects its form in messages: "@" introduces a file name,
// and a name with neither "@" nor "=" is quoted as [string "..."]. A name of several lines is cut
// at its first break and marked with dots, so "line one\nline two" shows as "line one...".
TEST(Compiler, ChunkNamesInMessages) {
  State s;
  EXPECT_EQ("[string \"x = =\"]:1: unexpected symbol near '='", load_error(s.L, "x = =", "x = ="));
  EXPECT_EQ("file.kiv:1: unexpected symbol near '='", load_error(s.L, "x = =", "@file.kiv"));
  EXPECT_EQ("[string \"line one...\"]:2: unexpected symbol near '='",
            load_error(s.L, "\n x = =", "line one\nline two"));
}

// Every kind of line break counts once, except two equal ones in a row.
TEST(Compiler, LineCounting) {
  const struct {
    const char *text;
    int line;
  } cases[] = {
      {"\n", 2},   {"\r", 2},        {"\r\n", 2}, {"\n\r", 2},     {"\n\n", 3},
      {"\r\r", 3}, {"\r\n\r\n", 3}, {"\n\r\n", 3}, {"--c\r\n", 2}, {"x = [[\r\n\n\r]]", 3},
      {"x = 'a\\\r\nb'", 2}, {"x = 'a\\z \n\r \n b'", 3}, {"--[==[\n\r\r]==]", 3},
  };
  State s;
  for (const auto &c : cases) {
    std::string want = "src:" + std::to_string(c.line) + ": unexpected symbol near '@'";
    // The "@" can start no token, so the error it causes reveals the line the lexer has reached
    // after the text. The space keeps it apart from whatever the text ends with.
    EXPECT_EQ(want, load_error(s.L, std::string(c.text) + " @")) << "text: " << c.text;
  }
}

// Values of literals, checked by running the chunk.
TEST(Compiler, LiteralValues) {
  // The left side is source text behind a layer of C++ escaping, the right side the value as a
  // string. A decimal escape takes up to three digits, so \0677 is character 67, "C", followed by
  // a plain 7. Hexadecimal numbers may have a fraction and a binary exponent: 0xA.8p1 is 10.5 * 2
  // = 21. A line break right after [[ is dropped, and later ones become a single "\n".
  const struct {
    const char *expr;
    const char *value;
  } cases[] = {
      {"'\\65\\066\\0677'", "ABC7"},
      {"'\\x41\\x62\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\''", "Ab\a\b\f\n\r\t\v\\\"'"},
      {"'a\\z  \n  b'", "ab"},
      {"'a\\\nb'", "a\nb"},
      {"[==[x]=]y]==]", "x]=]y"},
      {"[[\nx]]", "x"},
      {"[[\r\nx\r\ny]]", "x\ny"},
      {"[[a\n\rb]]", "a\nb"},
      {"0x1p4", "16"},
      {"1e+5", "100000"},
      {"0xA.8p1", "21"},
      {".5", "0.5"},
      {"3.", "3"},
      {"0x.8", "0.5"},
      {"1E2", "100"},
      {"0XFF", "255"},
      {"2^53", "9.007199254741e+15"},
  };
  State s;
  for (const auto &c : cases) {
    std::string src = std::string("return ") + c.expr;
    // ASSERT stops the test here, because the steps below need the function on the stack and then
    // its result.
    ASSERT_EQ(KIV_OK, load(s.L, src)) << kiv_tostring(s.L, -1);
    ASSERT_EQ(KIV_OK, kiv_pcall(s.L, 0, 1, 0)) << kiv_tostring(s.L, -1);
    size_t len;
    const char *v = kiv_tolstring(s.L, -1, &len);
    // Numbers are compared through their text form, so one table covers both kinds of literal.
    // Using the returned length compares the whole string and not just the part up to a zero byte.
    EXPECT_EQ(std::string(c.value), std::string(v, len)) << "literal: " << c.expr;
    kiv_pop(s.L, 1);
  }
}

// A name longer than a short string is a long string: it is never a
// reserved word, and its occurrences share one constant.
TEST(Compiler, LongNames) {
  State s;
  // The 45 characters begin with a reserved word, so a lexer that matched only the start of a name
  // would fail here.
  std::string name = "while" + repeat("x", 40);
  std::string src = name + " = 1 y = " + name;
  ASSERT_EQ(KIV_OK, load(s.L, src));
  const Proto *p = top_proto(s.L);
  EXPECT_EQ(3, p->size_constants);  // the name once, 1 and "y"
  // Instruction 0 stores into the global and has its key in B; instruction 1 reads the same global
  // and has its key in C. Equal operands show that both occurrences use one constant slot, not two
  // equal strings.
  EXPECT_EQ(GETARG_B(p->code[0]), GETARG_C(p->code[1]));  // same key constant
  kiv_pop(s.L, 1);
  // a long name read just as a function closes stays alive in the enclosing one
  src = "local f = function() end " + name + " = 'v' collectgarbage() return " + name;
  // No library is open, so the collector is registered by hand. The comma expression runs a full
  // collection and then returns 0, the number of results. The chunk calls it between storing and
  // reading the long-named global, so a name that was not kept alive would no longer be found.
  kiv_CFunction collect = [](kiv_State *L) { return kiv_gc(L, KIV_GC_COLLECT, 0), 0; };
  kiv_pushcfunction(s.L, collect);
  kiv_setglobal(s.L, "collectgarbage");
  ASSERT_EQ(KIV_OK, load(s.L, src));
  ASSERT_EQ(KIV_OK, kiv_pcall(s.L, 0, 1, 0)) << kiv_tostring(s.L, -1);
  EXPECT_STREQ("v", kiv_tostring(s.L, -1));
  kiv_pop(s.L, 1);
}

// Limits at and just beyond their boundary.
TEST(Compiler, Limits) {
  State s;
  kiv_State *L = s.L;
  // 200 active locals per function
  EXPECT_EQ("loaded", load_error(L, "local " + names("a", 200) + " = 1"));
  // The refusal comes while reading the 201st name, with the "=" behind it already looked at,
  // which is why "=" is the token reported.
  EXPECT_EQ("src:1: too many local variables (limit is 200) in main function near '='",
            load_error(L, "local " + names("a", 201) + " = 1"));
  EXPECT_EQ("src:2: too many local variables (limit is 200) in function at line 2 near ')'",
            load_error(L, "x = 1\nfunction f(" + names("a", 201) + ") end"));
  // 255 upvalues: f holds 200 of them, its inner function 255 or 256
  for (int extra : {55, 56}) {
    std::string src = "local " + names("a", 200) + "\nfunction f()\nlocal " + names("b", 60) +
                      "\nreturn function() return " + names("a", 200, " + ") + " + " +
                      names("b", extra, " + ") + " end end";
    EXPECT_EQ(extra == 55 ? "loaded"
                          : "src:4: too many upvalues (limit is 255) in function at line 4 near "
                            "'end'",
              load_error(L, src));
  }
  // 249 registers: a call whose arguments fill registers 1 to 248 or 249
  EXPECT_EQ("loaded", load_error(L, "f(" + names("", 248) + ")"));
  // The called function takes register 0, so 248 arguments need 249 registers, and one more
  // argument needs 250.
  EXPECT_EQ("src:1: function or expression too complex near <eof>",
            load_error(L, "f(" + names("", 249) + ")"));
  // jump distance: a loop whose back jump spans 131071 instructions or one more
  for (int n : {131067, 131068}) {
    // Each "y=1" compiles to one instruction. The loop adds four: reading x, TEST, the exit jump
    // and the back jump itself, which counts because distances start from the next instruction. So
    // 131067 + 4 = 131071 still fits, and 131068 gives 131072.
    std::string src = "while x do " + repeat("y=1 ", n) + "end";
    EXPECT_EQ(n == 131067 ? "loaded" : "src:1: control structure too long near 'end'",
              load_error(L, src));
  }
  // nesting depth
  EXPECT_EQ("src:1: too many C levels (limit is 200) in main function near '('",
            load_error(L, "x = " + repeat("(", 300) + "1" + repeat(")", 300)));
}

// Constants beyond the RK range go through a register; beyond the Bx
// range through LOADKX; SETLIST blocks beyond 511 through EXTRAARG.
TEST(Compiler, LargeConstantTablesAndConstructors) {
  State s;
  kiv_State *L = s.L;
  std::string src;
  // The name "x" takes constant 0, so the number i sits at index i. That makes the printed value
  // equal to the index: 255 is the last one used directly as an operand, and 256 is loaded into a
  // register first.
  for (int i = 1; i <= 300; i++) src += "x = " + std::to_string(i) + " ";
  std::string code = listing(L, src);
  EXPECT_NE(std::string::npos, code.find("SETTABUP 0 K\"x\" K254; SETTABUP 0 K\"x\" K255; "
                                         "LOADK 0 K256; SETTABUP 0 K\"x\" 0; "));
  src.clear();
  // Again the number i has index i, so the last one, 262144 = 2^18, is the first index too large
  // for LOADK.
  for (int i = 1; i <= 262144; i++) src += "x=" + std::to_string(i) + " ";
  ASSERT_EQ(KIV_OK, load(L, src));
  const Proto *p = top_proto(L);
  int n = p->size_code;
  // Guards the indexing below. The chunk ends with LOADKX, EXTRAARG, SETTABUP and RETURN, so n - 4
  // and n - 3 are the instruction pair that loads the last constant.
  ASSERT_GE(n, 4);
  EXPECT_EQ(OP_LOADKX, GET_OPCODE(p->code[n - 4]));
  EXPECT_EQ(OP_EXTRAARG, GET_OPCODE(p->code[n - 3]));
  EXPECT_EQ(262144, GETARG_Ax(p->code[n - 3]));
  EXPECT_EQ(262144.0, num_value(&p->constants[GETARG_Ax(p->code[n - 3])]));
  kiv_pop(L, 1);

  code = listing(L, "local t = {" + repeat("1, ", 51) + "}");
  EXPECT_EQ(0u, code.find("NEWTABLE 0 29 0; "));  // 51 rounded up in the size hint
  // List items are stored in blocks of 50, with the count in the second operand and the block
  // number, from 1, in the third. After the first store the registers are free again, so item 51
  // is loaded into register 1 and stored as a block of one.
  EXPECT_NE(std::string::npos, code.find("SETLIST 0 50 1; LOADK 1 K1; SETLIST 0 1 2; RETURN"));
  // 511 * 50 + 1 items fill 511 blocks and begin block 512. That number no longer fits the
  // operand, so it becomes 0 and the real block number follows in EXTRAARG.
  code = listing(L, "local t = {" + repeat("1, ", 511 * 50 + 1) + "}");
  EXPECT_NE(std::string::npos, code.find("SETLIST 0 50 511; LOADK 1 K1; SETLIST 0 1 0; "
                                         "EXTRAARG 512; RETURN"));
}

// Lines recorded for instructions: a call carries the line where the called
// expression starts, an operator its own line, a loop its keyword's line.
TEST(Compiler, LineInfo) {
  State s;
  ASSERT_EQ(KIV_OK, load(s.L, "f(\n1,\n2)\nx = a\n+\nb\nfor i = 1, 2\ndo\nend"));
  const Proto *p = top_proto(s.L);
  std::vector<int> lines(p->line_info, p->line_info + p->size_line_info);
  // GETTABUP LOADK LOADK CALL | GETTABUP GETTABUP ADD SETTABUP |
  // LOADK LOADK LOADK FORPREP FORLOOP RETURN; other instructions carry the
  // line of the last token read when they are emitted
  EXPECT_EQ((std::vector<int>{1, 2, 3, 1, 5, 6, 5, 6, 7, 7, 7, 8, 7, 9}), lines);
  // The main function has no defining line of its own and reports 0.
  EXPECT_EQ(0, p->line_defined);
  kiv_pop(s.L, 1);
  ASSERT_EQ(KIV_OK, load(s.L, "\nlocal function f()\n\nend"));
  p = top_proto(s.L)->protos[0];
  EXPECT_EQ(2, p->line_defined);
  EXPECT_EQ(4, p->last_line_defined);
  kiv_pop(s.L, 1);
}

// Debug ranges of locals, including the hidden ones of for loops.
TEST(Compiler, LocalVariableRanges) {
  State s;
  // The code is nine instructions, 0 to 8. Ranges start at the first instruction where the
  // variable is visible and exclude the end, so a, set by instruction 0, runs from 1 to 9. The
  // local b becomes visible at 6, just where its block ends, which gives the empty range 6 6. The
  // three hidden loop variables start before FORPREP, and i starts after it.
  ASSERT_EQ(KIV_OK, load(s.L, "local a = 1 for i = 1, 2 do local b end local function g() end"));
  const Proto *p = top_proto(s.L);
  std::string got;
  for (int i = 0; i < p->size_local_vars; i++) {
    const LocalVarInfo &v = p->local_vars[i];
    got += std::string(str_bytes(v.name)) + " " + std::to_string(v.start_pc) + " " +
           std::to_string(v.end_pc) + "; ";
  }
  EXPECT_EQ("a 1 9; (for index) 4 7; (for limit) 4 7; (for step) 4 7; i 5 6; b 6 6; g 8 9; ",
            got);
  kiv_pop(s.L, 1);
}

// Any input ends in a prototype or a syntax error with a message: random
// bytes, random tokens, every prefix of a valid chunk, deep nesting.
TEST(Compiler, Robustness) {
  State s;
  kiv_State *L = s.L;
  // An ASSERT inside the lambda leaves only the lambda, so after a failure the loops still go on
  // to the next input.
  auto check = [&](const std::string &src) {
    int top = kiv_gettop(L);
    int st = load(L, src);
    ASSERT_TRUE(st == KIV_OK || st == KIV_ERR_SYNTAX) << "status " << st << " for: " << src;
    if (st == KIV_ERR_SYNTAX) {
      ASSERT_TRUE(kiv_isstring(L, -1));
    }
    // Drops the function or the message, whichever the load left, so that thousands of inputs do
    // not pile up on the stack.
    kiv_settop(L, top);
  };
  const std::string program =
      "local t = {1, 2, x = 'a\\n', [3] = [[long]]} -- comment\n"
      "local function f(a, ...) if a > 1 then return f(a - 1, ...) elseif a then goto l end "
      "::l:: return ... end\n"
      "for i = 1, #t do t[i] = t[i] .. i end for k, v in pairs(t) do print(k, v) end\n"
      "repeat local x = f(3) until x ~= nil or not true and 0x10 >= 1e3 while false do break end\n"
      "--[==[ long\ncomment ]==] local o = {} function o:m(b) return self, b end o:m 's'\n";
  check(program);
  // The bound is inclusive: n = 0 tries the empty source and the last round the whole program. The
  // cuts between fall inside names, escapes, long strings and comments.
  for (size_t n = 0; n <= program.size(); n++) check(program.substr(0, n));
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. Adding or
  // removing a draw changes the inputs that come after it.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; round++) {  // random bytes
    std::string src(rng() % 64, ' ');
    for (char &c : src) c = static_cast<char>(rng() % 256);
    // The length can be 0, so emptiness is tested before the first character is looked at.
    if (!src.empty() && src[0] == '\x1b') src[0] = ' ';  // text, not a binary chunk
    check(src);
  }
  const char *const tokens[] = {"local", "x", "=", "(", ")", "{", "}", "[", "]", "function",
                                "end", "if", "then", "else", "for", "in", "do", "while", ",",
                                "..", "...", "1", "'s'", "[[l]]", "goto", "::", "break",
                                "return", "not", "-", "#", "and", "or", ":", ".", ";", "\n"};
  const size_t ntokens = sizeof(tokens) / sizeof(tokens[0]);
  for (int round = 0; round < 3000; round++) {  // random token streams
    std::string src;
    int len = static_cast<int>(rng() % 40);
    // The space keeps neighbours apart. Without it "1" and ".." would merge into a malformed
    // number, and most streams would end in the lexer without reaching the parser.
    for (int i = 0; i < len; i++) src += std::string(tokens[rng() % ntokens]) + " ";
    check(src);
  }
  // Each row describes a nest: prefix once, open many times, middle once, close just as often.
  // Between them they cover expressions, prefix and right-associative operators, calls, indexing,
  // constructors, blocks, functions and assignment lists, which have to share the depth limit
  // wherever the parser recurses.
  const struct {
    const char *prefix;
    const char *open;
    const char *middle;
    const char *close;
  } nests[] = {
      {"x = ", "(", "1", ")"},       {"x = ", "{", "", "}"},
      {"x = ", "- ", "1", ""},       {"x = ", "not ", "1", ""},
      {"x = ", "2 ^ ", "2", ""},     {"x = ", "a .. ", "a", ""},
      {"", "do ", "", " end"},       {"", "if x then ", "", " end"},
      {"", "while x do ", "", " end"}, {"x = ", "function() x = ", "1", " end"},
      {"", "f(", "", ")"},           {"x = ", "a[", "1", "]"},
      {"", "a, ", "a = 1", ""},      {"", "repeat ", "", " until x"},
      {"x = ", "{{", "", "}}"},      {"", "local function f() ", "", " end"},
  };
  for (const auto &n : nests) {
    std::string src = n.prefix + repeat(n.open, 10000) + n.middle + repeat(n.close, 10000);
    std::string msg = load_error(L, src);
    // Only this part of the message is searched for, because the function named and the token at
    // which the limit is reached differ between rows. At 10000 levels the count has to stop the
    // recursion early, long before the C stack could run out.
    EXPECT_NE(std::string::npos, msg.find("too many C levels (limit is 200)"))
        << n.open << ": " << msg;
  }
}

}  // namespace
