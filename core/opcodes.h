/*
** opcodes.h - the instruction encoding and the one list of opcodes from
** which the enum, the names and the mode bytes are generated.
**
**  op: bits 0-5   A: bits 6-13   C: bits 14-22   B: bits 23-31
**  Bx: bits 14-31 (sBx = Bx - 131071)   Ax: bits 6-31
*/
#ifndef KIV_OPCODES_H
#define KIV_OPCODES_H

#include "object.h"

/* Packs and unpacks 32-bit instructions and describes the operands of each opcode. One X-macro
   list is expanded here into the enum and in opcodes.cpp into names and mode bytes, so an entry's
   position is both its opcode number and its index in those tables. Field access goes through
   getarg and setarg, driven by the SIZE_ and POS_ constants. Bx covers the same bits as B and C,
   and Ax those of A as well, so the opcode's format decides which accessors make sense. These
   formats share two bits of the mode byte, leaving no room for a fifth. */
enum OpMode { iABC, iABx, iAsBx, iAx };
/* kinds of B and C operands */
enum OpArgMask { OpArgN, OpArgU, OpArgR, OpArgK };

/* The widths must add up to the 32 bits of an Instruction: 6 + 8 + 9 + 9. */
constexpr int SIZE_C = 9;
constexpr int SIZE_B = 9;
constexpr int SIZE_Bx = SIZE_C + SIZE_B;
constexpr int SIZE_A = 8;
constexpr int SIZE_Ax = SIZE_C + SIZE_B + SIZE_A;
constexpr int SIZE_OP = 6;
constexpr int POS_OP = 0;
constexpr int POS_A = POS_OP + SIZE_OP;
constexpr int POS_C = POS_A + SIZE_A;
constexpr int POS_B = POS_C + SIZE_C;
/* C lies directly below B, so the joined 18-bit field starts where C does. */
constexpr int POS_Bx = POS_C;
constexpr int POS_Ax = POS_A;

constexpr int MAXARG_Bx = (1 << SIZE_Bx) - 1;
/* Half the unsigned range serves as the zero point, so signed operands run from -131071 to 131072. */
constexpr int MAXARG_sBx = MAXARG_Bx >> 1;
constexpr int MAXARG_Ax = (1 << SIZE_Ax) - 1;
constexpr int MAXARG_A = (1 << SIZE_A) - 1;
constexpr int MAXARG_B = (1 << SIZE_B) - 1;
constexpr int MAXARG_C = (1 << SIZE_C) - 1;

/* register-or-constant operands: bit 8 set means a constant index */
constexpr int BITRK = 1 << (SIZE_B - 1);
/* Bit 8 is the flag, leaving eight bits of index: constants above 255 cannot be encoded in such an
   operand. */
constexpr int MAXINDEXRK = BITRK - 1;
/* For constant 5, RKASK gives 261, which ISK accepts and INDEXK turns back into 5. */
static inline bool ISK(int x) { return (x & BITRK) != 0; }
static inline int INDEXK(int r) { return r & ~BITRK; }
static inline int RKASK(int x) { return x | BITRK; }

/* It still fits the 8-bit A field, so 255 must not also be used as a real register. */
constexpr int NO_REG = MAXARG_A;     /* "no register" */
constexpr int LFIELDS_PER_FLUSH = 50; /* values stored by one SETLIST block */

/* X(name, test, writesA, Bkind, Ckind, format) */
#define KIV_OPCODE_LIST(X)                          \
  X(MOVE, 0, 1, OpArgR, OpArgN, iABC)               \
  X(LOADK, 0, 1, OpArgK, OpArgN, iABx)              \
  X(LOADKX, 0, 1, OpArgN, OpArgN, iABx)             \
  X(LOADBOOL, 0, 1, OpArgU, OpArgU, iABC)           \
  X(LOADNIL, 0, 1, OpArgU, OpArgN, iABC)            \
  X(GETUPVAL, 0, 1, OpArgU, OpArgN, iABC)           \
  X(GETTABUP, 0, 1, OpArgU, OpArgK, iABC)           \
  X(GETTABLE, 0, 1, OpArgR, OpArgK, iABC)           \
  X(SETTABUP, 0, 0, OpArgK, OpArgK, iABC)           \
  X(SETUPVAL, 0, 0, OpArgU, OpArgN, iABC)           \
  X(SETTABLE, 0, 0, OpArgK, OpArgK, iABC)           \
  X(NEWTABLE, 0, 1, OpArgU, OpArgU, iABC)           \
  X(SELF, 0, 1, OpArgR, OpArgK, iABC)               \
  X(ADD, 0, 1, OpArgK, OpArgK, iABC)                \
  X(SUB, 0, 1, OpArgK, OpArgK, iABC)                \
  X(MUL, 0, 1, OpArgK, OpArgK, iABC)                \
  X(DIV, 0, 1, OpArgK, OpArgK, iABC)                \
  X(MOD, 0, 1, OpArgK, OpArgK, iABC)                \
  X(POW, 0, 1, OpArgK, OpArgK, iABC)                \
  X(UNM, 0, 1, OpArgR, OpArgN, iABC)                \
  X(NOT, 0, 1, OpArgR, OpArgN, iABC)                \
  X(LEN, 0, 1, OpArgR, OpArgN, iABC)                \
  X(CONCAT, 0, 1, OpArgR, OpArgR, iABC)             \
  X(JMP, 0, 0, OpArgR, OpArgN, iAsBx)               \
  X(EQ, 1, 0, OpArgK, OpArgK, iABC)                 \
  X(LT, 1, 0, OpArgK, OpArgK, iABC)                 \
  X(LE, 1, 0, OpArgK, OpArgK, iABC)                 \
  X(TEST, 1, 0, OpArgN, OpArgU, iABC)               \
  X(TESTSET, 1, 1, OpArgR, OpArgU, iABC)            \
  X(CALL, 0, 1, OpArgU, OpArgU, iABC)               \
  X(TAILCALL, 0, 1, OpArgU, OpArgU, iABC)           \
  X(RETURN, 0, 0, OpArgU, OpArgN, iABC)             \
  X(FORLOOP, 0, 1, OpArgR, OpArgN, iAsBx)           \
  X(FORPREP, 0, 1, OpArgR, OpArgN, iAsBx)           \
  X(TFORCALL, 0, 0, OpArgN, OpArgU, iABC)           \
  X(TFORLOOP, 0, 1, OpArgR, OpArgN, iAsBx)          \
  X(SETLIST, 0, 0, OpArgU, OpArgU, iABC)            \
  X(CLOSURE, 0, 1, OpArgU, OpArgN, iABx)            \
  X(VARARG, 0, 1, OpArgU, OpArgN, iABC)             \
  X(EXTRAARG, 0, 0, OpArgU, OpArgU, iAx)

enum OpCode {
#define KIV_OP_ENUM(name, t, a, b, c, m) OP_##name,
  KIV_OPCODE_LIST(KIV_OP_ENUM)
#undef KIV_OP_ENUM
  NUM_OPCODES
};
static_assert(NUM_OPCODES == 40, "forty opcodes");
/* Pins both ends of the arithmetic group, the jump and the last entry, so reordering the list
   around them stops the build. */
static_assert(OP_ADD == 13 && OP_UNM == 19 && OP_JMP == 23 && OP_EXTRAARG == 39, "opcode numbers");

extern const char *const kivP_opnames[NUM_OPCODES + 1];
extern const kiv_byte kivP_opmodes[NUM_OPCODES];

/* The op indexes the table unchecked and must be below NUM_OPCODES, although the 6-bit field can
   hold up to 63. LOADK's mode byte is 64 + 48 + 0 + 1 = 113: format iABx, B kind OpArgK, C kind
   OpArgN, and A written. */
static inline OpMode getOpMode(int op) { return static_cast<OpMode>(kivP_opmodes[op] & 3); }
static inline OpArgMask getBMode(int op) {
  return static_cast<OpArgMask>((kivP_opmodes[op] >> 4) & 3);
}
static inline OpArgMask getCMode(int op) {
  return static_cast<OpArgMask>((kivP_opmodes[op] >> 2) & 3);
}
static inline bool testAMode(int op) { return (kivP_opmodes[op] & (1 << 6)) != 0; }
static inline bool testTMode(int op) { return (kivP_opmodes[op] & (1 << 7)) != 0; }

/* field access */
static inline Instruction mask1(int n, int p) { return (~((~Instruction(0)) << n)) << p; }
static inline Instruction mask0(int n, int p) { return ~mask1(n, p); }
static inline int getarg(Instruction i, int pos, int size) {
  return static_cast<int>((i >> pos) & mask1(size, 0));
}
/* Masking the shifted value keeps neighbouring fields intact, but an oversized value loses its
   high bits: storing 256 in A leaves 0. */
static inline void setarg(Instruction &i, int v, int pos, int size) {
  i = (i & mask0(size, pos)) | ((static_cast<Instruction>(v) << pos) & mask1(size, pos));
}

static inline OpCode GET_OPCODE(Instruction i) {
  return static_cast<OpCode>((i >> POS_OP) & mask1(SIZE_OP, 0));
}
static inline void SET_OPCODE(Instruction &i, int o) { setarg(i, o, POS_OP, SIZE_OP); }
static inline int GETARG_A(Instruction i) { return getarg(i, POS_A, SIZE_A); }
static inline void SETARG_A(Instruction &i, int v) { setarg(i, v, POS_A, SIZE_A); }
static inline int GETARG_B(Instruction i) { return getarg(i, POS_B, SIZE_B); }
static inline void SETARG_B(Instruction &i, int v) { setarg(i, v, POS_B, SIZE_B); }
static inline int GETARG_C(Instruction i) { return getarg(i, POS_C, SIZE_C); }
static inline void SETARG_C(Instruction &i, int v) { setarg(i, v, POS_C, SIZE_C); }
static inline int GETARG_Bx(Instruction i) { return getarg(i, POS_Bx, SIZE_Bx); }
/* Overwrites both B and C; B = 1 with C = 2 reads as Bx = 1 * 512 + 2 = 514. */
static inline void SETARG_Bx(Instruction &i, int v) { setarg(i, v, POS_Bx, SIZE_Bx); }
static inline int GETARG_Ax(Instruction i) { return getarg(i, POS_Ax, SIZE_Ax); }
static inline void SETARG_Ax(Instruction &i, int v) { setarg(i, v, POS_Ax, SIZE_Ax); }
static inline int GETARG_sBx(Instruction i) { return GETARG_Bx(i) - MAXARG_sBx; }
/* An offset of -1 is stored as 131070, and GETARG_sBx subtracts the same bias. */
static inline void SETARG_sBx(Instruction &i, int b) { SETARG_Bx(i, b + MAXARG_sBx); }

/* Nothing is masked here, so each argument must already fit its field; a C of 512 would spill into
   B. OP_ADD with a = 1, b = 2, c = 256 gives 0x0140004D. */
static inline Instruction CREATE_ABC(int o, int a, int b, int c) {
  return (static_cast<Instruction>(o) << POS_OP) | (static_cast<Instruction>(a) << POS_A) |
         (static_cast<Instruction>(b) << POS_B) | (static_cast<Instruction>(c) << POS_C);
}
/* Takes the raw unsigned field: for an sBx format the caller adds MAXARG_sBx first, so offset 0 is
   passed as 131071. */
static inline Instruction CREATE_ABx(int o, int a, int bc) {
  return (static_cast<Instruction>(o) << POS_OP) | (static_cast<Instruction>(a) << POS_A) |
         (static_cast<Instruction>(bc) << POS_Bx);
}
static inline Instruction CREATE_Ax(int o, int a) {
  return (static_cast<Instruction>(o) << POS_OP) | (static_cast<Instruction>(a) << POS_Ax);
}

#endif
