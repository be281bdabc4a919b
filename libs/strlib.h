/*
** strlib.h - what the string library shares with the table library: the
** texts the C library's fixed and general number formats give, written
** without it where the result is certainly the same.
*/
#ifndef STRLIB_H
#define STRLIB_H

#include <stddef.h>

/* The text of "%.<prec>f" (prec below 20) and of "%.<prec>g" (prec below
   18, in its fixed style) for x, into text (room for 64 bytes). Each
   returns the length, or 0 when the C library must write it: a decimal
   point other than "." in the locale, zero,
   subnormal and non-finite values, figures beyond 128 bits, and '%g' in its
   exponent style. */
size_t kivSTR_fixedtext(char *text, double x, int prec);
size_t kivSTR_generaltext(char *text, double x, int prec);

#endif
