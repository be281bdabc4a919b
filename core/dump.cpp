/*
** dump.cpp - writes a prototype tree as a binary chunk.
**
** The format is the host's memory image of ints, sizes, instructions and
** numbers, after an 18-byte header that records those properties. Every
** piece goes through the writer; after the first failing call nothing more
** is written and that status is the result.
*/
#include "object.h"
#include "state.h"
#include "undump.h"

namespace {

// The dump is one recursive walk: kivU_dump fills a DumpState, sends the header and hands the main
// prototype to dump_function, which writes its fields, code, constants, nested prototypes, upvalue
// descriptors and debug data in that order. Code, lists and strings are preceded by a count or
// size, so the order of the calls is itself the format, and a reader has to consume the pieces in
// the same sequence.
struct DumpState {
  kiv_State *L;
  kiv_Writer writer;
  void *data;
  int strip;
  int status;
};

// Callers need no status checks: after a failure the walk still runs to its end, but each later
// call falls through here.
void dump_block(const void *b, size_t size, DumpState *D) {
  if (D->status == 0) D->status = (*D->writer)(D->L, b, size, D->data);
}

void dump_byte(int y, DumpState *D) {
  char x = static_cast<char>(y);
  dump_block(&x, sizeof(x), D);
}

void dump_int(int x, DumpState *D) { dump_block(&x, sizeof(x), D); }

void dump_number(kiv_Number x, DumpState *D) { dump_block(&x, sizeof(x), D); }

// A null string is just a size of 0, distinct from an empty one, which has size 1 and a lone '\0'.
// "abc" gives size 4 and four bytes.
void dump_string(const StringObj *s, DumpState *D) {
  if (s == nullptr) {
    size_t size = 0;
    dump_block(&size, sizeof(size), D);
  } else {
    size_t size = s->len + 1; /* include the trailing '\0' */
    dump_block(&size, sizeof(size), D);
    dump_block(str_bytes(s), size, D);
  }
}

void dump_function(const Proto *f, DumpState *D);

void dump_constants(const Proto *f, DumpState *D) {
  int n = f->size_constants;
  dump_int(n, D);
  for (int i = 0; i < n; i++) {
    const Value *o = &f->constants[i];
    dump_byte(basic_type(o), D);
    switch (basic_type(o)) {
      case KIV_TYPE_NIL:
        break;
      case KIV_TYPE_BOOLEAN:
        dump_byte(bool_value(o), D);
        break;
      case KIV_TYPE_NUMBER:
        dump_number(num_value(o), D);
        break;
      case KIV_TYPE_STRING:
        dump_string(str_value(o), D);
        break;
      default:
        kiv_assert(0);
    }
  }
  n = f->size_protos;
  dump_int(n, D);
  for (int i = 0; i < n; i++) dump_function(f->protos[i], D);
}

// Names are left to dump_debug, so stripping never changes these descriptors.
void dump_upvalues(const Proto *f, DumpState *D) {
  int n = f->size_upvalues;
  dump_int(n, D);
  for (int i = 0; i < n; i++) {
    dump_byte(f->upvalues[i].in_stack, D);
    dump_byte(f->upvalues[i].index, D);
  }
}

// Stripping keeps the layout: a null source and three zero counts stand in for the data.
void dump_debug(const Proto *f, DumpState *D) {
  dump_string(D->strip ? nullptr : f->source, D);
  int n = D->strip ? 0 : f->size_line_info;
  dump_int(n, D);
  // With n == 0 the writer is still called, with a size of 0.
  dump_block(f->line_info, sizeof(int) * static_cast<size_t>(n), D);
  n = D->strip ? 0 : f->size_local_vars;
  dump_int(n, D);
  for (int i = 0; i < n; i++) {
    dump_string(f->local_vars[i].name, D);
    dump_int(f->local_vars[i].start_pc, D);
    dump_int(f->local_vars[i].end_pc, D);
  }
  n = D->strip ? 0 : f->size_upvalues;
  dump_int(n, D);
  for (int i = 0; i < n; i++) dump_string(f->upvalues[i].name, D);
}

void dump_function(const Proto *f, DumpState *D) {
  dump_int(f->line_defined, D);
  dump_int(f->last_line_defined, D);
  dump_byte(f->num_params, D);
  dump_byte(f->is_vararg, D);
  dump_byte(f->max_stack_size, D);
  dump_int(f->size_code, D);
  dump_block(f->code, sizeof(Instruction) * static_cast<size_t>(f->size_code), D);
  dump_constants(f, D);
  dump_upvalues(f, D);
  dump_debug(f, D);
}

}  // namespace

// The caller provides room for KIVC_HEADERSIZE bytes.
void kivU_header(kiv_byte *h) {
  // The first byte in memory of this int is 1 on a little-endian host and 0 on a big-endian one.
  int x = 1;
  memcpy(h, KIV_SIGNATURE, sizeof(KIV_SIGNATURE) - 1);
  h += sizeof(KIV_SIGNATURE) - 1;
  *h++ = static_cast<kiv_byte>(KIVC_VERSION);
  *h++ = static_cast<kiv_byte>(KIVC_FORMAT);
  *h++ = static_cast<kiv_byte>(*reinterpret_cast<char *>(&x)); /* endianness */
  *h++ = static_cast<kiv_byte>(sizeof(int));
  *h++ = static_cast<kiv_byte>(sizeof(size_t));
  *h++ = static_cast<kiv_byte>(sizeof(Instruction));
  *h++ = static_cast<kiv_byte>(sizeof(kiv_Number));
  *h++ = static_cast<kiv_byte>(static_cast<kiv_Number>(0.5) == 0); /* integral? */
  // By now h is past the signature and eight single bytes.
  memcpy(h, KIVC_TAIL, sizeof(KIVC_TAIL) - 1);
}

int kivU_dump(kiv_State *L, const Proto *f, kiv_Writer w, void *data, int strip) {
  DumpState D;
  kiv_byte h[KIVC_HEADERSIZE];
  D.L = L;
  D.writer = w;
  D.data = data;
  D.strip = strip;
  D.status = 0;
  kivU_header(h);
  dump_block(h, KIVC_HEADERSIZE, &D);
  dump_function(f, &D);
  return D.status;
}
