/*
** code.h - the code generator: expression descriptors, the per-function
** compile state and the kivK_ operations the parser drives.
**
** An ExprDesc describes a value that is not (fully) emitted yet; it is put
** in a register only when a consumer needs it there. Jump lists are threaded
** through the sBx fields of the jumps themselves (JUMP_NONE ends a list).
** Temporaries live above the active locals and are freed in stack order.
*/
#ifndef KIV_CODE_H
#define KIV_CODE_H

#include "lex.h"
#include "object.h"
#include "opcodes.h"

constexpr int JUMP_NONE = -1;   /* end of a jump list */
constexpr int REG_NONE = NO_REG; /* no register */
constexpr int MAX_REGS = 250;   /* a function may use at most MAX_REGS - 1 registers */
constexpr int MAX_RK_INDEX = MAXINDEXRK;
constexpr int FIELDS_PER_FLUSH = LFIELDS_PER_FLUSH;
constexpr int KIV_MULTRET = -1; /* all results */

enum ExprKind {
  EXPR_VOID,     /* no value */
  EXPR_NIL,
  EXPR_TRUE,
  EXPR_FALSE,
  EXPR_CONST,    /* info = constant index */
  EXPR_NUMBER,   /* number = the value */
  EXPR_NONRELOC, /* info = register holding the value */
  EXPR_LOCAL,    /* info = register of the local */
  EXPR_UPVAL,    /* info = upvalue index */
  EXPR_INDEXED,  /* ind = table register/upvalue and RK key */
  EXPR_JUMP,     /* info = pc of the jump controlled by a test */
  EXPR_RELOC,    /* info = pc of an instruction whose A is still open */
  EXPR_CALL,     /* info = pc of the CALL */
  EXPR_VARARG    /* info = pc of the VARARG */
};

static inline bool vkisvar(int k) { return EXPR_LOCAL <= k && k <= EXPR_INDEXED; }
static inline bool hasmultret(int k) { return k == EXPR_CALL || k == EXPR_VARARG; }

struct IndexedRef {
  short index_key;           /* RK of the key */
  kiv_byte index_table;      /* register or upvalue of the table */
  kiv_byte index_table_kind; /* EXPR_LOCAL or EXPR_UPVAL */
};

struct ExprDesc {
  int kind;
  union {
    IndexedRef ind;
    int info;
    kiv_Number number;
  };
  int true_list;  /* exits when true */
  int false_list; /* exits when false */
};

struct BlockScope; /* parser.cpp */

struct FunctionState {
  Proto *proto;
  Table *cache;          /* constant keys to indices; anchors strings */
  FunctionState *prev;   /* enclosing function */
  LexerState *lexer;
  BlockScope *block;     /* innermost open block */
  int pc;                /* next instruction */
  int last_target;       /* last pc taken as a jump target */
  int pending_jumps;     /* jumps to the next instruction emitted */
  int num_constants;
  int num_protos;
  int first_local;       /* first entry of this function in the active-variable list */
  short num_local_vars;
  kiv_byte num_active;   /* active locals: registers 0..num_active-1 */
  kiv_byte num_upvalues;
  kiv_byte free_reg;     /* first free register */
};

enum BinOpr {
  BINOP_ADD, BINOP_SUB, BINOP_MUL, BINOP_DIV, BINOP_MOD, BINOP_POW,
  BINOP_CONCAT,
  BINOP_EQ, BINOP_LT, BINOP_LE,
  BINOP_NE, BINOP_GT, BINOP_GE,
  BINOP_AND, BINOP_OR,
  BINOP_NONE
};

enum UnOpr { UNOP_MINUS, UNOP_NOT, UNOP_LEN, UNOP_NONE };

static inline Instruction &getcode(FunctionState *fs, const ExprDesc *e) {
  return fs->proto->code[e->info];
}

int kivK_code(FunctionState *fs, Instruction i);
int kivK_codeABC(FunctionState *fs, OpCode o, int a, int b, int c);
int kivK_codeABx(FunctionState *fs, OpCode o, int a, unsigned int bc);
static inline int kivK_codeAsBx(FunctionState *fs, OpCode o, int a, int sbx) {
  return kivK_codeABx(fs, o, a, static_cast<unsigned int>(sbx + MAXARG_sBx));
}
int kivK_codek(FunctionState *fs, int reg, int k);
void kivK_fixline(FunctionState *fs, int line);
void kivK_nil(FunctionState *fs, int from, int n);
void kivK_reserveregs(FunctionState *fs, int n);
void kivK_checkstack(FunctionState *fs, int n);
int kivK_stringK(FunctionState *fs, StringObj *s);
int kivK_numberK(FunctionState *fs, kiv_Number r);
void kivK_dischargevars(FunctionState *fs, ExprDesc *e);
int kivK_exp2anyreg(FunctionState *fs, ExprDesc *e);
void kivK_exp2anyregup(FunctionState *fs, ExprDesc *e);
void kivK_exp2nextreg(FunctionState *fs, ExprDesc *e);
void kivK_exp2val(FunctionState *fs, ExprDesc *e);
int kivK_exp2RK(FunctionState *fs, ExprDesc *e);
void kivK_self(FunctionState *fs, ExprDesc *e, ExprDesc *key);
void kivK_indexed(FunctionState *fs, ExprDesc *t, ExprDesc *k);
void kivK_goiftrue(FunctionState *fs, ExprDesc *e);
void kivK_goiffalse(FunctionState *fs, ExprDesc *e);
void kivK_storevar(FunctionState *fs, ExprDesc *var, ExprDesc *e);
void kivK_setreturns(FunctionState *fs, ExprDesc *e, int nresults);
void kivK_setoneret(FunctionState *fs, ExprDesc *e);
static inline void kivK_setmultret(FunctionState *fs, ExprDesc *e) {
  kivK_setreturns(fs, e, KIV_MULTRET);
}
int kivK_jump(FunctionState *fs);
void kivK_ret(FunctionState *fs, int first, int nret);
void kivK_patchlist(FunctionState *fs, int list, int target);
void kivK_patchtohere(FunctionState *fs, int list);
void kivK_patchclose(FunctionState *fs, int list, int level);
void kivK_concat(FunctionState *fs, int *l1, int l2);
int kivK_getlabel(FunctionState *fs);
void kivK_prefix(FunctionState *fs, UnOpr op, ExprDesc *e, int line);
void kivK_infix(FunctionState *fs, BinOpr op, ExprDesc *v);
void kivK_posfix(FunctionState *fs, BinOpr op, ExprDesc *e1, ExprDesc *e2, int line);
void kivK_setlist(FunctionState *fs, int base, int nelems, int tostore);

#endif
