/*
** opcodes.cpp - the opcode name and mode tables, generated from the one
** opcode list in opcodes.h so that they cannot disagree with the enum.
*/
#include "opcodes.h"

const char *const kivP_opnames[NUM_OPCODES + 1] = {
#define KIV_OP_NAME(name, t, a, b, c, m) #name,
    KIV_OPCODE_LIST(KIV_OP_NAME)
#undef KIV_OP_NAME
    nullptr};

#define KIV_OP_MODE(name, t, a, b, c, m) \
  static_cast<kiv_byte>(((t) << 7) | ((a) << 6) | ((b) << 4) | ((c) << 2) | (m)),
const kiv_byte kivP_opmodes[NUM_OPCODES] = {KIV_OPCODE_LIST(KIV_OP_MODE)};
#undef KIV_OP_MODE

static_assert(sizeof(kivP_opmodes) == 40, "one mode byte per opcode");
