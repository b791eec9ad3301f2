/*
 * Pairs each routine the module wants from the host with a word to receive its address. The
 * constant table points at the words of this file, which ImportSlot reaches by row number.
 * ImportTableOver copies the same ids over words of the caller, so a host can resolve them while
 * the live words stay untouched.
 */
#include "host/import_table.h"

namespace hv {
namespace {

// One word per row; row n fills g_slots[n - 1].
void* g_slots[kImportRows];

const ImportEntry kImportTable[kImportRows + 1] = {
    {&g_slots[0], EXP_KERNEL, 0x1E7C5FFF},
    {&g_slots[1], EXP_KERNEL, 0x1E98F2EE},
    {&g_slots[2], EXP_KERNEL, FID_FORMAT_STRING},  // 0xF9C5B533
    {&g_slots[3], EXP_KERNEL, 0x3A37BB5B},
    {&g_slots[4], EXP_KERNEL, 0xE8E0394C},
    {&g_slots[5], EXP_KERNEL, FID_TRACE_V},  // 0x5EC5256C
    {&g_slots[6], EXP_NATIVE_FILES, 0xF292D15B},
    {&g_slots[7], EXP_NATIVE_FILES, 0x19BAAE35},
    {&g_slots[8], EXP_NATIVE_FILES, 0xD457C4FF},
    {&g_slots[9], EXP_NATIVE_FILES, 0x31725308},
    {&g_slots[10], EXP_NATIVE_FILES, FID_PREPARE_FOLDER},  // 0x8FC48B23
    {&g_slots[11], EXP_NATIVE_FILES, 0xD79C3509},
    {&g_slots[12], EXP_NATIVE_FILES, 0x5BF195C6},
    {&g_slots[13], EXP_NATIVE_FILES, 0xF97328FD},
    {&g_slots[14], EXP_NATIVE_FILES, 0x78931A01},
    {&g_slots[15], EXP_NATIVE_FILES, 0x31249954},
    {&g_slots[16], EXP_NATIVE_FILES, 0xF207330E},
    {&g_slots[17], EXP_NATIVE_FILES, 0xD986CF4C},
    {&g_slots[18], EXP_NATIVE_FILES, 0xC5BEB83C},
    {nullptr, 0, 0},
};

static_assert(FID_FORMAT_STRING == 0xF9C5B533 && FID_TRACE_V == 0x5EC5256C &&
              FID_PREPARE_FOLDER == 0x8FC48B23);

}  // namespace

const ImportEntry* HostImportTable() { return kImportTable; }

void ImportTableOver(void* slots[kImportRows], ImportEntry table[kImportRows + 1]) {
  // Runs one step past the last row so that the all-zero end row is copied too; its slot stays
  // null.
  for (int i = 0; i <= kImportRows; ++i) {
    table[i] = kImportTable[i];
    if (i < kImportRows) table[i].slot = &slots[i];
  }
}

void** ImportSlot(int row) {
  // Rows count from 1: row 3 is g_slots[2], while 0 and 20 give null.
  if (row < 1 || row > kImportRows) return nullptr;
  return &g_slots[row - 1];
}

}  // namespace hv
