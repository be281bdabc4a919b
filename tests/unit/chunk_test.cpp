// Binary chunks: round trips, the reader's messages, and a mutation test
// showing that no altered chunk can crash the process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "opcodes.h" // instruction encoding, for chunks built by hand

namespace {

int append(kiv_State *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

// Compiles 'src' and returns its binary chunk.
std::string compile(kiv_State *L, const char *src) {
  EXPECT_EQ(KIV_OK, kivL_loadstring(L, src)) << kiv_tostring(L, -1);
  std::string out;
  EXPECT_EQ(0, kiv_dump(L, append, &out));
  kiv_pop(L, 1);
  return out;
}

// Stops runaway chunks: raises an error after a bounded number of instructions.
void limit_hook(kiv_State *L, kiv_Debug *) {
  kiv_pushliteral(L, "instruction limit");
  kiv_error(L);
}

struct State {
  kiv_State *L;
  State() : L(kivL_newstate()) { kivL_openlibs(L); }
  ~State() { kiv_close(L); }
};

// Loads a chunk and, when it loads, runs it with an instruction budget.
// Returns the load status; the run may fail but must not crash.
int load_and_run(kiv_State *L, const std::string &chunk) {
  int top = kiv_gettop(L);
  int st = kivL_loadbufferx(L, chunk.data(), chunk.size(), "=chunk", "b");
  if (st == KIV_OK) {
    kiv_sethook(L, limit_hook, KIV_MASK_COUNT, 100000);
    kiv_pcall(L, 0, 0, 0);
    kiv_sethook(L, nullptr, 0, 0);
  }
  kiv_settop(L, top);
  return st;
}

const char *const kPrograms[] = {
    "local t = {} for i = 1, 10 do t[i] = i * 2 end local s = 0 "
    "for _, v in ipairs(t) do s = s + v end assert(s == 110) return s",
    "local function f(...) return select('#', ...), ... end "
    "local a, b = f(1, 2, 3) assert(a == 3 and b == 1) return {f(4, 5)}",
    "local s = 'x' for i = 1, 5 do s = s .. i end "
    "local u = setmetatable({}, {__index = function(t, k) return k .. s end}) return u.a",
    "local function mk() local n = 0 return function() n = n + 1 return n end end "
    "local c = mk() c() c() assert(c() == 3) "
    "for k, v in pairs({a = 1, b = 2}) do if k == 'z' then goto out end end ::out:: "
    "return string.format('%d', c())",
};

TEST(Chunk, RoundTripBehavesLikeTheSource) {
  State s;
  for (const char *src : kPrograms) {
    std::string chunk = compile(s.L, src);
    ASSERT_EQ(KIV_OK, kivL_loadbufferx(s.L, chunk.data(), chunk.size(), "=c", "b"));
    ASSERT_EQ(KIV_OK, kiv_pcall(s.L, 0, 1, 0)) << kiv_tostring(s.L, -1);
    kiv_pop(s.L, 1);
  }
}

TEST(Chunk, ReaderMessages) {
  State s;
  std::string good = compile(s.L, "return 1");
  struct Case {
    std::string chunk;
    const char *name;
    const char *message;
  };
  std::string version = good;
  version[4] = 0x51;
  std::string format = good;
  format[5] = 1;
  std::string order = good;
  order[6] ^= 1;
  std::string tail = good;
  tail[17] ^= 0x40;
  std::string sig = good;
  sig[2] = 'x';
  const Case cases[] = {
      {good.substr(0, 10), "=bin", "bin: truncated precompiled chunk"},
      {good.substr(0, good.size() - 1), "@f.kivc", "f.kivc: truncated precompiled chunk"},
      {version, "=bin", "bin: version mismatch in precompiled chunk"},
      {format, "=bin", "bin: version mismatch in precompiled chunk"},
      {order, "=bin", "bin: incompatible precompiled chunk"},
      {tail, "=bin", "bin: corrupted precompiled chunk"},
      {sig, "=bin", "bin: not a precompiled chunk"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(KIV_ERR_SYNTAX, kivL_loadbufferx(s.L, c.chunk.data(), c.chunk.size(), c.name, "b"));
    EXPECT_STREQ(c.message, kiv_tostring(s.L, -1));
    kiv_pop(s.L, 1);
  }
  // a chunk named after itself reports as "binary string"
  std::string cut = good.substr(0, 12);
  EXPECT_EQ(KIV_ERR_SYNTAX, kivL_loadbufferx(s.L, cut.data(), cut.size(), cut.c_str(), "b"));
  EXPECT_STREQ("binary string: truncated precompiled chunk", kiv_tostring(s.L, -1));
  kiv_pop(s.L, 1);
}

TEST(Chunk, ModeCheck) {
  State s;
  std::string good = compile(s.L, "return 1");
  EXPECT_EQ(KIV_ERR_SYNTAX, kivL_loadbufferx(s.L, good.data(), good.size(), "=b", "t"));
  EXPECT_STREQ("attempt to load a binary chunk (mode is 't')", kiv_tostring(s.L, -1));
  kiv_pop(s.L, 1);
  EXPECT_EQ(KIV_ERR_SYNTAX, kivL_loadbufferx(s.L, "return 1", 8, "=t", "b"));
  EXPECT_STREQ("attempt to load a text chunk (mode is 'b')", kiv_tostring(s.L, -1));
  kiv_pop(s.L, 1);
}

// Hand-made faults that the format alone would let through.
TEST(Chunk, VerifierRejectsBadCode) {
  State s;
  std::string good = compile(s.L, "local a, b = 1, 2 return a + b");
  // The header is 18 bytes; the main record starts with two ints and three
  // bytes, then the code count and the code.
  const size_t code_at = 18 + 4 + 4 + 3 + 4;
  uint32_t first;
  std::memcpy(&first, good.data() + code_at, 4);
  struct Case {
    uint32_t instruction;
    const char *why;
  };
  const uint32_t op_mask = 0x3F;
  const Case cases[] = {
      {(first & ~(0xFFu << 6)) | (200u << 6), "operand out of range"}, // register A = 200
      {(first & ~op_mask) | 45u, "invalid opcode"},
      {(first & ~(0x3FFFFu << 14)) | (0x3FFFFu << 14), "operand out of range"}, // huge Bx
  };
  for (const Case &c : cases) {
    std::string bad = good;
    std::memcpy(&bad[code_at], &c.instruction, 4);
    ASSERT_EQ(KIV_ERR_SYNTAX, kivL_loadbufferx(s.L, bad.data(), bad.size(), "=m", "b"));
    std::string msg = kiv_tostring(s.L, -1);
    EXPECT_EQ(std::string("m: bad code in precompiled chunk (") + c.why + ")", msg);
    kiv_pop(s.L, 1);
  }
}

// Every chunk the compiler makes passes the verifier.
TEST(Chunk, CompilerOutputVerifies) {
  State s;
  const char *sources[] = {
      "local t = {f(), g()} return ...",
      "return f(g(...))",
      "local a = {...} local b = {1, 2, 3, ...} return #a, #b",
      "for i = 1, 3 do local x = i end for k, v in next, {} do end return",
      "local x = a and b or c if x == 1 then return x < 2 end while x do x = nil end",
      "return function(...) return select('#', ...) end",
  };
  for (const char *src : sources) {
    std::string chunk = compile(s.L, src);
    EXPECT_EQ(KIV_OK, kivL_loadbufferx(s.L, chunk.data(), chunk.size(), "=v", "b"))
        << src << ": " << kiv_tostring(s.L, -1);
    kiv_settop(s.L, 0);
  }
}

TEST(Chunk, MutationsNeverCrash) {
  State s;
  for (const char *src : kPrograms) {
    std::string good = compile(s.L, src);
    std::mt19937 rng(12345);
    // truncation at every position
    for (size_t n = 0; n < good.size(); n++) EXPECT_NE(KIV_OK, load_and_run(s.L, good.substr(0, n)));
    // flipped, inserted and removed bytes at every position
    for (size_t pos = 1; pos < good.size(); pos++) {
      std::string flip = good;
      flip[pos] = static_cast<char>(flip[pos] ^ (1u << (rng() % 8)));
      load_and_run(s.L, flip);
      std::string rnd = good;
      rnd[pos] = static_cast<char>(rng());
      load_and_run(s.L, rnd);
      std::string ins = good;
      ins.insert(pos, 1, static_cast<char>(rng()));
      load_and_run(s.L, ins);
      std::string del = good;
      del.erase(pos, 1);
      load_and_run(s.L, del);
    }
    // several random changes at once
    for (int round = 0; round < 300; round++) {
      std::string m = good;
      int changes = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < changes; k++) m[1 + rng() % (m.size() - 1)] = static_cast<char>(rng());
      load_and_run(s.L, m);
    }
  }
}

// Writes function records by hand, for counts the compiler never produces.
struct Record {
  int params = 0;
  int vararg = 1;
  int regs = 2;
  std::vector<Instruction> code;
  int upvalues = 1;
  std::vector<Record> protos;
};

template <typename T> void put(std::string &out, T x) {
  out.append(reinterpret_cast<const char *>(&x), sizeof(x));
}

void put_record(std::string &out, const Record &r) {
  put<int>(out, 0); // line defined
  put<int>(out, 0); // last line defined
  put<unsigned char>(out, static_cast<unsigned char>(r.params));
  put<unsigned char>(out, static_cast<unsigned char>(r.vararg));
  put<unsigned char>(out, static_cast<unsigned char>(r.regs));
  put<int>(out, static_cast<int>(r.code.size()));
  for (Instruction i : r.code) put(out, i);
  put<int>(out, 0); // constants
  put<int>(out, static_cast<int>(r.protos.size()));
  for (const Record &p : r.protos) put_record(out, p);
  put<int>(out, r.upvalues);
  for (int k = 0; k < r.upvalues; k++) { // each refers to the parent's first upvalue
    put<unsigned char>(out, 0);
    put<unsigned char>(out, 0);
  }
  put<size_t>(out, 0); // no source, lines, locals or upvalue names
  put<int>(out, 0);
  put<int>(out, 0);
  put<int>(out, 0);
}

std::string chunk_of(kiv_State *L, const Record &main) {
  std::string out = compile(L, "return").substr(0, 18); // this host's header
  put_record(out, main);
  return out;
}

// A function returning its last upvalue or its first parameter.
Record returning(int upvalues, int params, int regs) {
  Record r;
  r.upvalues = upvalues;
  r.params = params;
  r.regs = regs;
  r.code = {params > 0 ? CREATE_ABC(OP_MOVE, 0, 0, 0) : CREATE_ABC(OP_GETUPVAL, 0, upvalues - 1, 0),
            CREATE_ABC(OP_RETURN, 0, 2, 0)};
  return r;
}

// Counts that land in narrower fields (a closure's upvalue count, a frame's
// size) are checked at their limits, on both sides, in main and nested
// functions.
TEST(Chunk, CountsAtTheirLimits) {
  State s;
  Record nested255;
  nested255.code = {CREATE_ABx(OP_CLOSURE, 0, 0), CREATE_ABC(OP_CALL, 0, 1, 2),
                    CREATE_ABC(OP_RETURN, 0, 2, 0)};
  nested255.protos = {returning(255, 0, 2)};
  Record nested256 = nested255;
  nested256.protos = {returning(256, 0, 2)};
  struct Case {
    const char *what;
    Record main;
    const char *why; // nullptr: loads and runs
    int type = KIV_TYPE_NIL; // of the value it returns
  };
  const Case cases[] = {
      {"255 upvalues", returning(255, 0, 2), nullptr},
      {"256 upvalues", returning(256, 0, 2), "too many upvalues"},
      {"1000 upvalues", returning(1000, 0, 2), "too many upvalues"},
      {"nested 255 upvalues", nested255, nullptr, KIV_TYPE_TABLE}, // the globals
      {"nested 256 upvalues", nested256, "too many upvalues"},
      {"250 registers, 250 parameters", returning(1, 250, 250), nullptr},
      {"251 registers", returning(1, 0, 251), "too many registers"},
      {"255 registers", returning(1, 0, 255), "too many registers"},
      {"251 parameters", returning(1, 251, 250), "too many parameters"},
  };
  for (const Case &c : cases) {
    std::string chunk = chunk_of(s.L, c.main);
    int st = kivL_loadbufferx(s.L, chunk.data(), chunk.size(), "=h", "b");
    if (c.why == nullptr) {
      ASSERT_EQ(KIV_OK, st) << c.what << ": " << kiv_tostring(s.L, -1);
      ASSERT_EQ(KIV_OK, kiv_pcall(s.L, 0, 1, 0)) << c.what << ": " << kiv_tostring(s.L, -1);
      EXPECT_EQ(c.type, kiv_type(s.L, -1)) << c.what;
    } else {
      ASSERT_EQ(KIV_ERR_SYNTAX, st) << c.what;
      EXPECT_EQ(std::string("h: bad code in precompiled chunk (") + c.why + ")",
                kiv_tostring(s.L, -1))
          << c.what;
    }
    kiv_settop(s.L, 0);
  }
}

// The chunk that once crashed the interpreter: 256 upvalues in its main function.
TEST(Chunk, MainWith256UpvaluesIsRefused) {
  State s;
  ASSERT_EQ(KIV_ERR_SYNTAX, kivL_loadfilex(s.L, KIV_FIXTURES "/main-with-256-upvalues.out", nullptr));
  EXPECT_STREQ(KIV_FIXTURES "/main-with-256-upvalues.out: bad code in precompiled chunk (too many upvalues)",
               kiv_tostring(s.L, -1));
}

}  // namespace
