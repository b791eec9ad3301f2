// What every fuzz target shares: one kernel per process with the module linked in, a scratch
// folder that is removed at exit, containers opened the way the storage opens stored
// objects, and the check that an input left nothing alive.
//
// A target defines LLVMFuzzerTestOneInput. Built with libFuzzer it is a fuzzer; built with
// replay_main.cpp it is a plain program that runs the files and folders given on its
// command line through the same entry, which is how ctest replays the seed corpus and the
// kept regression inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/abi/abi.h"

namespace hv::fuzz {

// The kernel's root object; the kernel is made, and the module registered, on first use.
// Aborts when that fails: no input can be run then.
hOBJECT Root();

// The process's scratch folder (no trailing slash).
const std::string& Scratch();

// Writes size bytes as the file name inside the scratch folder and returns its path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Removes everything inside the scratch folder.
void ClearScratch();

// A finished container on path, scrambled with the storage's key and mode, opened as the
// storage opens a stored object: read-only (0x41) or for rewriting (0x71). Null when
// ObjCreateDone refuses it.
hOBJECT OpenStoredContainer(hOBJECT parent, const std::string& path, bool writable);

// Aborts (a finding for the fuzzer) when an object other than the root or a memory block
// is still alive, naming what.
void CheckNothingAlive(const char* target);

// Aborts with the message when the condition does not hold.
void Require(bool condition, const char* what);

}  // namespace hv::fuzz
