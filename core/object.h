/*
** object.h - tagged values, the collectable-object header and the layouts
** of strings, userdata, prototypes, closures, upvalues and tables, plus the
** small numeric helpers every module uses.
**
** A Value is a payload and a 32-bit tag (basic type in bits 0-3, variant in
** bits 4-5, TAG_COLLECTABLE in bit 6). Values are copied by value; a Value
** that holds an object carries that object's GCHeader.tag plus the
** collectable bit. Object layouts are plain records starting with KIV_GCHEADER
** so that every object can be seen through a GCObject (state.h).
*/
#ifndef KIV_OBJECT_H
#define KIV_OBJECT_H

#include <assert.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kivapi.h"

/* ---------------------------------------------------------------- limits */

typedef unsigned char kiv_byte;
typedef size_t kiv_umem;     /* unsigned memory counts */
typedef ptrdiff_t kiv_mem;   /* signed memory counts (the collector's debt) */
typedef uint32_t Instruction;

constexpr size_t MAX_SIZE = SIZE_MAX - 2;
constexpr kiv_umem MAX_UMEM = SIZE_MAX - 2;
constexpr kiv_mem MAX_LMEM = PTRDIFF_MAX - 2;
constexpr int MAX_INT = INT_MAX - 2;
constexpr int MIN_SIZE_ARRAY = 4;
constexpr int MAX_SHORT_LEN = 40;
constexpr int KIV_MAXCCALLS = 200;
constexpr int MAXUPVAL = 255;
constexpr int KIV_MAXINPUT = 512;

/* number formatting used by every number-to-text conversion */
#define KIV_NUMBER_FMT "%.14g"
constexpr int KIV_MAXNUMBER2STR = 32;

#if defined(KIV_DEBUG_CHECKS)
/* checks even where NDEBUG is defined (optimised builds with the checks on) */
#define kiv_assert(c) \
  ((c) ? (void)0 : kivO_assertfail(#c, __FILE__, __LINE__))
[[noreturn]] void kivO_assertfail(const char *what, const char *file, int line);
#else
#define kiv_assert(c) ((void)0)
#endif
/* API consistency checks: only in debug builds, free in release builds */
#define api_check(L, e, msg) ((void)(L), kiv_assert((e) && msg))

#define UNUSED(x) ((void)(x))

template <typename T>
static inline T kiv_cast(const void *p) {
  return static_cast<T>(const_cast<void *>(p));
}

/* ----------------------------------------------------------------- tags */

constexpr int TYPE_PROTO = KIV_NUM_TYPES;      /* 9 */
constexpr int TYPE_UPVAL = KIV_NUM_TYPES + 1;  /* 10 */
constexpr int TYPE_DEADKEY = KIV_NUM_TYPES + 2; /* 11 */
constexpr int KIV_TOTALTAGS = TYPE_UPVAL + 2;

constexpr int TAG_COLLECTABLE = 1 << 6;

constexpr int TAG_NIL = KIV_TYPE_NIL;
constexpr int TAG_BOOLEAN = KIV_TYPE_BOOLEAN;
constexpr int TAG_LIGHTUSERDATA = KIV_TYPE_LIGHTUSERDATA;
constexpr int TAG_NUMBER = KIV_TYPE_NUMBER;
constexpr int TAG_SHORT_STRING = KIV_TYPE_STRING | (0 << 4);     /* 0x04 */
constexpr int TAG_LONG_STRING = KIV_TYPE_STRING | (1 << 4);      /* 0x14 */
constexpr int TAG_TABLE = KIV_TYPE_TABLE;                        /* 0x05 */
constexpr int TAG_KCLOSURE = KIV_TYPE_FUNCTION | (0 << 4);       /* 0x06 */
constexpr int TAG_LIGHT_CFUNCTION = KIV_TYPE_FUNCTION | (1 << 4); /* 0x16 */
constexpr int TAG_CCLOSURE = KIV_TYPE_FUNCTION | (2 << 4);       /* 0x26 */
constexpr int TAG_USERDATA = KIV_TYPE_USERDATA;                  /* 0x07 */
constexpr int TAG_THREAD = KIV_TYPE_THREAD;                      /* 0x08 */

static_assert(TAG_SHORT_STRING == 0x04 && TAG_LONG_STRING == 0x14, "string tags");
static_assert(TAG_KCLOSURE == 0x06 && TAG_LIGHT_CFUNCTION == 0x16 && TAG_CCLOSURE == 0x26,
              "function tags");
static_assert((TAG_TABLE | TAG_COLLECTABLE) == 69, "table tag as stored in a Value");

/* --------------------------------------------------------------- objects */

union GCObject; /* every collectable object; defined in state.h */
struct kiv_State;
struct Table;

/* Common header of every collectable object, in this order. */
#define KIV_GCHEADER \
  GCObject *next;    \
  kiv_byte tag;      \
  kiv_byte marked

struct GCHeader {
  KIV_GCHEADER;
};

union ValuePayload {
  GCObject *gc;    /* collectable objects */
  void *p;         /* light userdata */
  int b;           /* booleans */
  kiv_CFunction f; /* light C functions */
  kiv_Number n;    /* numbers */
};

struct Value {
  ValuePayload payload;
  int tag;
};

static_assert(sizeof(ValuePayload) == 8, "payload is 8 bytes");
static_assert(offsetof(Value, payload) == 0 && offsetof(Value, tag) == 8, "Value layout");
static_assert(sizeof(Value) == 16, "Value is 16 bytes");

typedef Value *StkId; /* index to stack elements */

/* The shared, never-written nil value; lookups that find nothing return it. */
extern const Value kivO_nilobject_;
#define kivO_nilobject (&kivO_nilobject_)

/* tag views */
static inline int raw_tag(const Value *o) { return o->tag; }
static inline int basic_type(const Value *o) { return o->tag & 0x0F; }
static inline int variant_tag(const Value *o) { return o->tag & 0x3F; }
static inline bool check_tag(const Value *o, int t) { return o->tag == t; }
static inline bool is_collectable(const Value *o) { return (o->tag & TAG_COLLECTABLE) != 0; }

static inline bool is_nil(const Value *o) { return o->tag == TAG_NIL; }
static inline bool is_boolean(const Value *o) { return o->tag == TAG_BOOLEAN; }
static inline bool is_lightuserdata(const Value *o) { return o->tag == TAG_LIGHTUSERDATA; }
static inline bool is_number(const Value *o) { return o->tag == TAG_NUMBER; }
static inline bool is_string(const Value *o) { return basic_type(o) == KIV_TYPE_STRING; }
static inline bool is_short_string(const Value *o) {
  return o->tag == (TAG_SHORT_STRING | TAG_COLLECTABLE);
}
static inline bool is_long_string(const Value *o) {
  return o->tag == (TAG_LONG_STRING | TAG_COLLECTABLE);
}
static inline bool is_table(const Value *o) { return o->tag == (TAG_TABLE | TAG_COLLECTABLE); }
static inline bool is_function(const Value *o) { return basic_type(o) == KIV_TYPE_FUNCTION; }
static inline bool is_closure(const Value *o) { return (o->tag & 0x1F) == TAG_KCLOSURE; }
static inline bool is_kclosure(const Value *o) {
  return o->tag == (TAG_KCLOSURE | TAG_COLLECTABLE);
}
static inline bool is_cclosure(const Value *o) {
  return o->tag == (TAG_CCLOSURE | TAG_COLLECTABLE);
}
static inline bool is_lcf(const Value *o) { return o->tag == TAG_LIGHT_CFUNCTION; }
static inline bool is_userdata(const Value *o) {
  return o->tag == (TAG_USERDATA | TAG_COLLECTABLE);
}
static inline bool is_thread(const Value *o) { return o->tag == (TAG_THREAD | TAG_COLLECTABLE); }
static inline bool is_deadkey(const Value *o) { return o->tag == TYPE_DEADKEY; }
static inline bool is_false(const Value *o) {
  return is_nil(o) || (is_boolean(o) && o->payload.b == 0);
}

/* payload access (the caller has checked the tag) */
static inline kiv_Number num_value(const Value *o) { return o->payload.n; }
static inline int bool_value(const Value *o) { return o->payload.b; }
static inline void *lightud_value(const Value *o) { return o->payload.p; }
static inline kiv_CFunction lcf_value(const Value *o) { return o->payload.f; }
static inline GCObject *gc_value(const Value *o) { return o->payload.gc; }
static inline GCObject *deadkey_value(const Value *o) { return o->payload.gc; }

/* setters */
static inline void set_nil(Value *o) { o->tag = TAG_NIL; }
static inline void set_number(Value *o, kiv_Number n) {
  o->payload.n = n;
  o->tag = TAG_NUMBER;
}
static inline void set_boolean(Value *o, int b) {
  o->payload.b = b;
  o->tag = TAG_BOOLEAN;
}
static inline void set_lightuserdata(Value *o, void *p) {
  o->payload.p = p;
  o->tag = TAG_LIGHTUSERDATA;
}
static inline void set_lcf(Value *o, kiv_CFunction f) {
  o->payload.f = f;
  o->tag = TAG_LIGHT_CFUNCTION;
}
static inline void set_gcobject(Value *o, GCObject *gc) {
  o->payload.gc = gc;
  o->tag = reinterpret_cast<GCHeader *>(gc)->tag | TAG_COLLECTABLE;
}
static inline void set_deadkey(Value *o) { o->tag = TYPE_DEADKEY; }
static inline void set_obj(Value *dst, const Value *src) { *dst = *src; }

/* ---------------------------------------------------------------- strings */

struct StringObj {
  KIV_GCHEADER;
  kiv_byte extra;    /* reserved word index + 1 (short); hash computed (long) */
  unsigned int hash;
  size_t len;        /* number of bytes; the bytes follow the record */
};

static inline char *str_bytes(StringObj *ts) { return reinterpret_cast<char *>(ts + 1); }
static inline const char *str_bytes(const StringObj *ts) {
  return reinterpret_cast<const char *>(ts + 1);
}

/* -------------------------------------------------------------- userdata */

struct alignas(max_align_t) Udata {
  KIV_GCHEADER;
  Table *metatable;
  Table *user_value; /* NULL stands for nil */
  size_t len;        /* block size; the block follows the record */
};

static inline void *udata_block(Udata *u) { return static_cast<void *>(u + 1); }

/* ------------------------------------------------------------ prototypes */

struct UpvalueDesc {
  StringObj *name; /* may be NULL after stripping */
  kiv_byte in_stack; /* 1: a register of the enclosing function */
  kiv_byte index;    /* register or upvalue index in the enclosing function */
};

struct LocalVarInfo {
  StringObj *name;
  int start_pc; /* first instruction where the variable is active */
  int end_pc;   /* first instruction where it is dead */
};

struct KClosure;

struct Proto {
  KIV_GCHEADER;
  Value *constants;
  Instruction *code;
  Proto **protos;
  int *line_info;
  LocalVarInfo *local_vars;
  UpvalueDesc *upvalues;
  KClosure *cache; /* last closure made from this prototype (weak) */
  StringObj *source;
  int size_upvalues;
  int size_constants;
  int size_code;
  int size_line_info;
  int size_protos;
  int size_local_vars;
  int line_defined;
  int last_line_defined;
  GCObject *gc_list;
  kiv_byte num_params;
  kiv_byte is_vararg;
  kiv_byte max_stack_size;
};

/* --------------------------------------------------------------- upvalues */

struct UpVal {
  KIV_GCHEADER;
  Value *v; /* points at a stack slot (open) or at closed_value (closed) */
  union {
    Value closed_value;
    struct {
      UpVal *open_prev;
      UpVal *open_next;
    } l;
  } u;
};

static inline bool upval_is_open(const UpVal *uv) { return uv->v != &uv->u.closed_value; }

/* --------------------------------------------------------------- closures */

#define KIV_CLOSURE_HEADER \
  KIV_GCHEADER;            \
  kiv_byte num_upvalues;   \
  GCObject *gc_list

struct CClosure {
  KIV_CLOSURE_HEADER;
  kiv_CFunction fn;
  Value upvalues[1]; /* num_upvalues entries, allocated with the object */
};

struct KClosure {
  KIV_CLOSURE_HEADER;
  Proto *proto;
  UpVal *upvals[1]; /* num_upvalues entries, allocated with the object */
};

union Closure {
  CClosure c;
  KClosure k;
};

static inline size_t sizeof_cclosure(int n) {
  return offsetof(CClosure, upvalues) + sizeof(Value) * static_cast<size_t>(n);
}
static inline size_t sizeof_kclosure(int n) {
  return offsetof(KClosure, upvals) + sizeof(UpVal *) * static_cast<size_t>(n);
}

/* ----------------------------------------------------------------- tables */

/*
** A node is 32 bytes: its key shares the padding of a Value with the chain
** link, an offset in nodes to the next node of the collision chain (0 ends
** it). So a key is written field by field (setnodekey), never as a whole
** Value, and copying a node elsewhere must recompute the link.
*/
struct NodeKey {
  ValuePayload payload;
  int tag;
  int next;
};

struct Node {
  Value value;
  union {
    Value key; /* payload and tag, read as a Value */
    NodeKey nk;
  };
};

static_assert(offsetof(Node, value) == 0, "a value slot can be seen as its node");
static_assert(offsetof(NodeKey, payload) == offsetof(Value, payload) &&
                  offsetof(NodeKey, tag) == offsetof(Value, tag),
              "a node key reads as a Value");
static_assert(sizeof(Node) == 32, "Node is 32 bytes");

struct Table {
  KIV_GCHEADER;
  kiv_byte flags;     /* bit e set: event e known to be absent (events 0..5) */
  kiv_byte node_log2; /* log2 of the number of nodes */
  kiv_byte inline_log2; /* 0, or 1 + log2 of the nodes allocated after the header */
  kiv_byte inline_asize; /* array slots allocated after the header (and nodes) */
  kiv_byte parts;        /* which parts have vectors of their own (table.cpp) */
  Table *metatable;
  Value *array;
  Node *node;
  Node *last_free; /* every node at or above it is in use */
  GCObject *gc_list;
  int array_size;
};

static inline int twoto(int x) { return 1 << x; }
static inline int size_node(const Table *t) { return twoto(t->node_log2); }

/* ------------------------------------------------------ numeric helpers */

/* Adding 1.5 * 2^52 puts the rounded integer in the low word of the double. */
static inline kiv_Unsigned kiv_number2unsigned(kiv_Number n) {
  union {
    double d;
    uint64_t u;
  } x;
  x.d = n + 6755399441055744.0;
  return static_cast<kiv_Unsigned>(x.u & 0xFFFFFFFFu);
}
static inline int kiv_number2int(kiv_Number n) {
  return static_cast<int>(static_cast<int32_t>(kiv_number2unsigned(n)));
}
/* truncation toward zero; out-of-range results are unspecified but defined */
static inline kiv_Integer kiv_number2integer(kiv_Number n) {
  if (n >= -9223372036854775808.0 && n < 9223372036854775808.0)
    return static_cast<kiv_Integer>(n);
  return n > 0 ? INT64_MAX : INT64_MIN; /* also NaN */
}
static inline kiv_Number kiv_unsigned2number(kiv_Unsigned u) {
  return static_cast<kiv_Number>(u);
}
static inline bool kiv_numisnan(kiv_Number a) { return !(a == a); }

/* basic arithmetic used by the VM, constant folding and kiv_arith */
kiv_Number kiv_nummod(kiv_Number a, kiv_Number b);
kiv_Number kiv_numpow(kiv_Number a, kiv_Number b);

/* --------------------------------------------------------- object module */

int kivO_int2fb(unsigned int x);
/* inline: every table constructor decodes its two sizes */
static inline int kivO_fb2int(int x) {
  int e = (x >> 3) & 0x1f;
  if (e == 0) return x;
  return static_cast<int>((static_cast<unsigned int>(x & 7) + 8u) << (e - 1));
}
int kivO_ceillog2(unsigned int x);
kiv_Number kivO_arith(int op, kiv_Number v1, kiv_Number v2);
int kivO_str2d(const char *s, size_t len, kiv_Number *result);
int kivO_hexavalue(int c);
kiv_Number kiv_strx2number(const char *s, char **endptr);
const char *kivO_pushvfstring(kiv_State *L, const char *fmt, va_list argp);
const char *kivO_pushfstring(kiv_State *L, const char *fmt, ...);
void kivO_chunkid(char *out, const char *source, size_t len);
/* the "%.14g" text of a number into s (KIV_MAXNUMBER2STR bytes); its length */
int kivO_num2str(char *s, kiv_Number n);

#endif
