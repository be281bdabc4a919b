/*
** undump.h - binary chunks: the reader (which verifies every prototype
** before it can run) and the writer.
*/
#ifndef KIV_UNDUMP_H
#define KIV_UNDUMP_H

#include "object.h"
#include "zio.h"

/* data to catch conversion errors */
#define KIVC_TAIL "\x19\x93\r\n\x1a\n"
constexpr int KIVC_HEADERSIZE = 18; /* signature + 6 bytes + tail */
constexpr int KIVC_VERSION = 0x52;
constexpr int KIVC_FORMAT = 0;

/* reads a chunk whose first byte (the escape) the caller has consumed */
KClosure *kivU_undump(kiv_State *L, InputStream *Z, GrowBuffer *buff, const char *name);
void kivU_header(kiv_byte *h);
int kivU_dump(kiv_State *L, const Proto *f, kiv_Writer w, void *data, int strip);

#endif
