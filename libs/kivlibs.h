/*
** kivlibs.h - openers of the standard libraries. Each opener pushes its
** library table; kivL_openlibs (kivaux.h) opens them all.
*/
#ifndef KIVLIBS_H
#define KIVLIBS_H

#include "kivapi.h"

#define KIV_COLIBNAME "coroutine"
#define KIV_TABLIBNAME "table"
#define KIV_IOLIBNAME "io"
#define KIV_OSLIBNAME "os"
#define KIV_STRLIBNAME "string"
#define KIV_BITLIBNAME "bit32"
#define KIV_MATHLIBNAME "math"
#define KIV_DBLIBNAME "debug"
#define KIV_LOADLIBNAME "package"

#ifdef __cplusplus
extern "C" {
#endif

int kivopen_base(kiv_State *L);
int kivopen_coroutine(kiv_State *L);
int kivopen_table(kiv_State *L);
int kivopen_io(kiv_State *L);
int kivopen_os(kiv_State *L);
int kivopen_string(kiv_State *L);
int kivopen_bit32(kiv_State *L);
int kivopen_math(kiv_State *L);
int kivopen_debug(kiv_State *L);
int kivopen_package(kiv_State *L);

#ifdef __cplusplus
}
#endif

#endif
