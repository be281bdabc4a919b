/*
** oslib.h - what the os library shares with the io library: the results
** of a finished command, from the status that system or pclose report.
*/
#ifndef OSLIB_H
#define OSLIB_H

#include "kivapi.h"

/* Pushes true or nil, then "exit" and the exit code, or "signal" and the
   signal that ended the command; a status of -1 gives the file result of
   errno instead. Returns the number of results (3). */
int kivOS_execresult(kiv_State *L, int stat);

#endif
