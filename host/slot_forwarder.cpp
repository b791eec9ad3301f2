// The twelve SlotForwarder routines, one per slot number N. Each loads the object's first
// word (its interface table) and jumps through entry N of it: the arguments, the stack and the
// return address stay as the caller left them, so the interface routine returns its result
// straight to the caller. Only a scratch register that carries no argument is used.
#include "host/slot_forwarder.h"

// Branch-target markers, when the build asks for them, so that an indirect call may land on
// the forwarders.
#if defined(__x86_64__)
#if defined(__CET__) && (__CET__ & 1)
#define HV_BRANCH_TARGET "endbr64\n"
#else
#define HV_BRANCH_TARGET ""
#endif
#elif defined(__i386__)
#if defined(__CET__) && (__CET__ & 1)
#define HV_BRANCH_TARGET "endbr32\n"
#else
#define HV_BRANCH_TARGET ""
#endif
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT
#define HV_BRANCH_TARGET "bti c\n"
#else
#define HV_BRANCH_TARGET ""
#endif
#endif

#if defined(__x86_64__)
// System V: the object is the first argument, in %rdi; %r11 is scratch and never an argument.
#define HV_FORWARD_BODY \
  "movq (%rdi), %r11\n" \
  "jmpq *(8*\\n)(%r11)\n"
#define HV_FUNCTION_TYPE "@function"
#define HV_PROGBITS "@progbits"
#elif defined(__i386__)
// cdecl: the object is the first word above the return address; %eax is scratch here.
#define HV_FORWARD_BODY  \
  "movl 4(%esp), %eax\n" \
  "movl (%eax), %eax\n"  \
  "jmpl *(4*\\n)(%eax)\n"
#define HV_FUNCTION_TYPE "@function"
#define HV_PROGBITS "@progbits"
#elif defined(__aarch64__)
// AAPCS64: the object is in x0; x16 is the intra-procedure scratch register.
#define HV_FORWARD_BODY        \
  "ldr x16, [x0]\n"            \
  "ldr x16, [x16, #(8*\\n)]\n" \
  "br x16\n"
#define HV_FUNCTION_TYPE "%function"
#define HV_PROGBITS "%progbits"
#else
#error "SlotForwarder has no implementation for this processor"
#endif

asm(".pushsection .text\n"
    ".macro HV_SLOT_FORWARDER n\n"
    ".globl SlotForwarder\\n\n"
    ".hidden SlotForwarder\\n\n"
    ".type SlotForwarder\\n, " HV_FUNCTION_TYPE
    "\n"
    ".p2align 4\n"
    "SlotForwarder\\n:\n" HV_BRANCH_TARGET HV_FORWARD_BODY
    ".size SlotForwarder\\n, .-SlotForwarder\\n\n"
    ".endm\n"
    "HV_SLOT_FORWARDER 0\n"
    "HV_SLOT_FORWARDER 1\n"
    "HV_SLOT_FORWARDER 2\n"
    "HV_SLOT_FORWARDER 3\n"
    "HV_SLOT_FORWARDER 4\n"
    "HV_SLOT_FORWARDER 5\n"
    "HV_SLOT_FORWARDER 6\n"
    "HV_SLOT_FORWARDER 7\n"
    "HV_SLOT_FORWARDER 8\n"
    "HV_SLOT_FORWARDER 9\n"
    "HV_SLOT_FORWARDER 10\n"
    "HV_SLOT_FORWARDER 11\n"
    ".purgem HV_SLOT_FORWARDER\n"
    ".popsection\n"
    // The forwarders need no executable stack; say so, whatever else the object holds.
    ".pushsection .note.GNU-stack,\"\"," HV_PROGBITS
    "\n"
    ".popsection\n");
