/*
** parser.h - the one-pass parser's entry point and the per-chunk lists it
** shares with the protected parser (which owns and frees them).
*/
#ifndef KIV_PARSER_H
#define KIV_PARSER_H

#include "object.h"
#include "zio.h"

struct LabelDesc {
  StringObj *name;
  int pc;   /* label position, or the jump list of a pending goto */
  int line; /* source line */
  kiv_byte num_active; /* active locals at that point */
};

struct LabelList {
  LabelDesc *arr;
  int n;
  int size;
};

struct ParseLists {
  struct {
    short *arr;
    int n;
    int size;
  } active_vars;
  LabelList gotos;
  LabelList labels;
};

/* compiles a chunk; returns the main closure, also left on the stack */
KClosure *kivY_parser(kiv_State *L, InputStream *z, GrowBuffer *buff, ParseLists *lists,
                      const char *name, int firstchar);

#endif
