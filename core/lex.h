/*
** lex.h - the lexer. (The compiler's lexer interface is declared here.)
*/
#ifndef KIV_LEX_H
#define KIV_LEX_H

#include "object.h"
#include "zio.h"

/* interns the reserved words and "_ENV" as fixed strings */
void kivX_init(kiv_State *L);

#endif
