/*
** oslib.cpp - the os library: clock and calendar, environment, command
** execution, file removal and renaming, temporary names, locale and exit.
**
** The library keeps no state. Failures of the operating system come back
** as results (nil, message, error number), never as errors; only bad
** arguments raise. Numbers cross into time_t through one range-checked
** conversion, because converting an out-of-range double is undefined.
*/
#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
#define KIV_HAVE_POSIX 1
#endif

#include "kivapi.h"
#include "kivaux.h"
#include "kivlibs.h"
#include "oslib.h"

/* The system status of a command: "exit" with the exit code, or "signal"
   with the number of the signal that ended it. io.popen's close shares it. */
int kivOS_execresult(kiv_State *L, int stat) {
  if (stat == -1) return kivL_fileresult(L, 0, nullptr);
  const char *what = "exit";
#if defined(KIV_HAVE_POSIX)
  if (WIFEXITED(stat)) {
    stat = WEXITSTATUS(stat);
  } else if (WIFSIGNALED(stat)) {
    stat = WTERMSIG(stat);
    what = "signal";
  }
#endif
  if (*what == 'e' && stat == 0)
    kiv_pushboolean(L, 1);
  else
    kiv_pushnil(L);
  kiv_pushstring(L, what);
  kiv_pushinteger(L, stat);
  return 3;
}

static int os_execute(kiv_State *L) {
  const char *cmd = kivL_optstring(L, 1, nullptr);
  int stat = system(cmd);
  if (cmd != nullptr) return kivOS_execresult(L, stat);
  kiv_pushboolean(L, stat);
  return 1;
}

static int os_remove(kiv_State *L) {
  const char *filename = kivL_checkstring(L, 1);
  return kivL_fileresult(L, remove(filename) == 0, filename);
}

static int os_rename(kiv_State *L) {
  const char *fromname = kivL_checkstring(L, 1);
  const char *toname = kivL_checkstring(L, 2);
  return kivL_fileresult(L, rename(fromname, toname) == 0, nullptr);
}

/* The file is created (exclusively, owner-only) so that nobody can take
   the name between this call and the script's own open. */
static int os_tmpname(kiv_State *L) {
#if defined(KIV_HAVE_POSIX)
  char buff[32];
  strcpy(buff, "/tmp/kiv_XXXXXX");
  int fd = mkstemp(buff);
  if (fd == -1) return kivL_error(L, "unable to generate a unique filename");
  close(fd);
#else
  char buff[L_tmpnam];
  if (tmpnam(buff) == nullptr) return kivL_error(L, "unable to generate a unique filename");
#endif
  kiv_pushstring(L, buff);
  return 1;
}

static int os_getenv(kiv_State *L) {
  kiv_pushstring(L, getenv(kivL_checkstring(L, 1)));
  return 1;
}

static int os_clock(kiv_State *L) {
  kiv_pushnumber(L, static_cast<kiv_Number>(clock()) / static_cast<kiv_Number>(CLOCKS_PER_SEC));
  return 1;
}

/* ---------------------------------------------------------- time and date */

/* false when n is outside what time_t holds (NaN included) */
static bool totime(kiv_Number n, time_t *t) {
  constexpr kiv_Number lim = (sizeof(time_t) >= 8) ? 9223372036854775808.0 : 2147483648.0;
  if (!(n >= -lim && n < lim)) return false;
  *t = static_cast<time_t>(n);
  return true;
}

static void setfield(kiv_State *L, const char *key, int value) {
  kiv_pushinteger(L, value);
  kiv_setfield(L, -2, key);
}

static void setboolfield(kiv_State *L, const char *key, int value) {
  if (value < 0) return; /* undefined: leave the field out */
  kiv_pushboolean(L, value);
  kiv_setfield(L, -2, key);
}

static int getboolfield(kiv_State *L, const char *key) {
  kiv_getfield(L, -1, key);
  int res = kiv_isnil(L, -1) ? -1 : kiv_toboolean(L, -1);
  kiv_pop(L, 1);
  return res;
}

/* d < 0 marks a required field */
static int getfield(kiv_State *L, const char *key, int d) {
  int isnum;
  kiv_getfield(L, -1, key);
  kiv_Integer res = kiv_tointegerx(L, -1, &isnum);
  if (!isnum) {
    if (d < 0) return kivL_error(L, "field '%s' missing in date table", key);
    res = d;
  }
  kiv_pop(L, 1);
  return static_cast<int>(res);
}

/* Accepts one conversion after a "%" and copies it into buff (after the
   "%" already there); returns the rest of the format. Each pair is a set
   of first characters and the set of second characters they need (empty:
   a one-character conversion). */
static const char *checkoption(kiv_State *L, const char *conv, char *buff) {
  static const char *const options[] = {"aAbBcdHIjmMpSUwWxXyYz%", ""};
  for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); i += 2) {
    if (*conv != '\0' && strchr(options[i], *conv) != nullptr) {
      buff[1] = *conv;
      if (*options[i + 1] == '\0') {
        buff[2] = '\0';
        return conv + 1;
      }
      if (conv[1] != '\0' && strchr(options[i + 1], conv[1]) != nullptr) {
        buff[2] = conv[1];
        buff[3] = '\0';
        return conv + 2;
      }
    }
  }
  kivL_argerror(L, 1, kiv_pushfstring(L, "invalid conversion specifier '%%%s'", conv));
  return conv;
}

static int os_date(kiv_State *L) {
  const char *s = kivL_optstring(L, 1, "%c");
  time_t t;
  if (kiv_isnoneornil(L, 2)) {
    t = time(nullptr);
  } else if (!totime(kivL_checknumber(L, 2), &t)) {
    kiv_pushnil(L); /* no calendar can hold it */
    return 1;
  }
  struct tm tmr;
  struct tm *stm;
  if (*s == '!') {
    stm = gmtime_r(&t, &tmr);
    s++;
  } else {
    stm = localtime_r(&t, &tmr);
  }
  if (stm == nullptr) {
    kiv_pushnil(L);
  } else if (strcmp(s, "*t") == 0) {
    kiv_createtable(L, 0, 9);
    setfield(L, "sec", stm->tm_sec);
    setfield(L, "min", stm->tm_min);
    setfield(L, "hour", stm->tm_hour);
    setfield(L, "day", stm->tm_mday);
    setfield(L, "month", stm->tm_mon + 1);
    setfield(L, "year", stm->tm_year + 1900);
    setfield(L, "wday", stm->tm_wday + 1);
    setfield(L, "yday", stm->tm_yday + 1);
    setboolfield(L, "isdst", stm->tm_isdst);
  } else {
    char cc[4];
    cc[0] = '%';
    kivL_Buffer b;
    kivL_buffinit(L, &b);
    while (*s) {
      if (*s != '%') {
        kivL_addchar(&b, *s++);
      } else {
        char buff[200];
        s = checkoption(L, s + 1, cc);
        size_t reslen = strftime(buff, sizeof(buff), cc, stm);
        kivL_addlstring(&b, buff, reslen);
      }
    }
    kivL_pushresult(&b);
  }
  return 1;
}

static int os_time(kiv_State *L) {
  time_t t;
  if (kiv_isnoneornil(L, 1)) {
    t = time(nullptr);
  } else {
    struct tm ts;
    memset(&ts, 0, sizeof(ts));
    kivL_checktype(L, 1, KIV_TYPE_TABLE);
    kiv_settop(L, 1);
    ts.tm_sec = getfield(L, "sec", 0);
    ts.tm_min = getfield(L, "min", 0);
    ts.tm_hour = getfield(L, "hour", 12);
    ts.tm_mday = getfield(L, "day", -1);
    ts.tm_mon = getfield(L, "month", -1) - 1;
    ts.tm_year = getfield(L, "year", -1) - 1900;
    ts.tm_isdst = getboolfield(L, "isdst");
    t = mktime(&ts);
  }
  if (t == static_cast<time_t>(-1))
    kiv_pushnil(L);
  else
    kiv_pushnumber(L, static_cast<kiv_Number>(t));
  return 1;
}

static int os_difftime(kiv_State *L) {
  kiv_Number n2 = kivL_checknumber(L, 1);
  kiv_Number n1 = kivL_optnumber(L, 2, 0);
  time_t t2, t1;
  if (totime(n2, &t2) && totime(n1, &t1))
    kiv_pushnumber(L, static_cast<kiv_Number>(difftime(t2, t1)));
  else
    kiv_pushnumber(L, n2 - n1); /* beyond time_t: plain seconds */
  return 1;
}

/* ---------------------------------------------------------- locale, exit */

static int os_setlocale(kiv_State *L) {
  static const int cat[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
  static const char *const catnames[] = {"all",     "collate", "ctype", "monetary",
                                         "numeric", "time",    nullptr};
  const char *l = kivL_optstring(L, 1, nullptr);
  int op = kivL_checkoption(L, 2, "all", catnames);
  kiv_pushstring(L, setlocale(cat[op], l));
  return 1;
}

static int os_exit(kiv_State *L) {
  int status;
  if (kiv_isboolean(L, 1))
    status = kiv_toboolean(L, 1) ? 0 : 1;
  else
    status = kivL_optint(L, 1, 0);
  if (kiv_toboolean(L, 2)) kiv_close(L);
  exit(status);
}

static const kivL_Reg syslib[] = {{"clock", os_clock},         {"date", os_date},
                                  {"difftime", os_difftime},   {"execute", os_execute},
                                  {"exit", os_exit},           {"getenv", os_getenv},
                                  {"remove", os_remove},       {"rename", os_rename},
                                  {"setlocale", os_setlocale}, {"time", os_time},
                                  {"tmpname", os_tmpname},     {nullptr, nullptr}};

extern "C" int kivopen_os(kiv_State *L) {
  kivL_newlib(L, syslib);
  return 1;
}
