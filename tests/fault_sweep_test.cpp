// The fault sweep: each of hvq's operations runs with the k-th kernel, memory or system call
// failing, for k = 1, 2, ... until the operation finishes without reaching k, once with only
// that call failing and once with every call from it on failing. After every run the
// invariants of a sound store are checked:
//   - the operation reported a failure, or it did all it was asked to;
//   - the source file is untouched (content, streams, attributes, times) unless a store
//     with --move succeeded, or removed it and then failed to flush its folder (and said
//     so), its object stored whole;
//   - the store folder holds only containers that a fresh session lists, counts and
//     restores byte for byte, and hidden files it does not list;
//   - a failed restore leaves no new file and never replaces an existing one (unless it
//     replaced it whole and then could not flush its folder, and says so);
//   - no object or memory block is left alive by the operation.
// No writer can take a file away again when the file system refuses every removal: in the
// persistent mode, after a failed run whose removals were refused (the mark for removal,
// the look at the path that makes sure it still leads to the file, the unlink), a file
// the operation made may stay, and is accepted when it harms nothing: a ".hvcopy-*"
// temporary, an empty file in the store folder that is neither listed nor counted, a
// complete container that restores byte for byte to the source (which is still there), or
// a new restore target where there was no file before. A store of two files that failed
// after both were written (the shared flush of the batch) takes them back by deleting them:
// in the persistent mode that is refused too, and a complete object may stay listed. Such
// runs are counted apart.
// A store and a restore of a large file (large enough that its source and container are
// read ahead on a thread, and its container, or the restored file, written past the page
// cache from one) are swept too, over the system calls of that data path only (every pwrite,
// pread, open, ftruncate and fdatasync, each failed in turn): a sweep over every call of so
// many pieces would take too long.
// The figure (points x modes tried, bad states found) is printed per operation.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/session.h"
#include "kernel/kernel.h"
#include "platform/syscalls.h"
#include "platform/win32.h"
#include "tests/support/client_fixture.h"
#include "tests/support/file_checks.h"

namespace {

using hv::kernel::FaultMode;
using hv::testing::BadStates;
using hv::testing::Content;
using hv::testing::Difference;
using hv::testing::Entries;
using hv::testing::FileFacts;
using hv::testing::SameData;
using hv::testing::SameFile;

// The file helpers of the client fixture, which work without a kernel (through the
// platform); this sweep makes its own kernels, one per hvq session.
struct Files : hv::testing::ClientTest {
  using ClientTest::ReadFacts;
  using ClientTest::SetMeta;
  using ClientTest::WriteFile;
  using ClientTest::WriteStream;
};

enum class Op {
  kStore,
  kStoreMove,
  kStoreBatch,
  kRestoreNew,
  kRestoreOverwrite,
  kUpdate,
  kDelete,
  kRecount
};

struct OpCase {
  const char* name;
  Op op;
  bool large = false;  // a large source, swept over the data path's system calls
};

// Test names and listings show the operation, not the bytes of the case.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

const OpCase kOps[] = {
    {"store", Op::kStore},
    {"store --move", Op::kStoreMove},
    {"store of two files", Op::kStoreBatch},
    {"restore --to NEW", Op::kRestoreNew},
    {"restore --to EXISTING --overwrite", Op::kRestoreOverwrite},
    {"update", Op::kUpdate},
    {"delete", Op::kDelete},
    {"count --refresh", Op::kRecount},
    {"store of a large file", Op::kStore, true},
    {"restore --to NEW of a large file", Op::kRestoreNew, true},
};

// The calls a large file's sweep fails, each in turn, with the code the full sweep gives it.
struct NamedCall {
  const char* name;
  int code;
};
const NamedCall kDataPathCalls[] = {{"sys:pwrite", ENOSPC},
                                    {"sys:pread", EIO},
                                    {"sys:open", EIO},
                                    {"sys:ftruncate", ENOSPC},
                                    {"sys:fdatasync", EIO}};

const std::string kSourceContent = Content(5000, 1);
// Past the size from which a sequential writer writes directly, by more than two of its
// blocks and an unaligned tail.
const std::string kLargeContent = Content((size_t{25} << 19) + 4033, 1);
const std::string kSecondContent = Content(3000, 3);  // the second file of a store of two
const std::string kStreamData = "a named stream of the source";
const std::string kOldTarget = Content(3000, 2);
const std::string kOldTargetStream = "the old target's stream";
constexpr const char* kStream = "notes";
constexpr const char* kOldReason = "first reason";
constexpr const char* kNewReason = "second reason";

// What one run did.
struct Outcome {
  bool failed = false;      // the reporter saw a failure
  uint64_t calls = 0;       // calls the sweep counted
  std::string failed_call;  // the name of the k-th call, when it was failed
  std::string out;          // what the command printed
  std::string err;          // its error lines
  long leaked_objects = 0;
  long leaked_blocks = 0;
  // Calls the sweep failed that a removal makes: the mark for removal at close (a Boolean
  // property, PropSetBool), fstatat, with which every removal first looks whether its path
  // still leads to its file, and unlink, unlinkat, rename and renameat2.
  uint64_t refused_removals = 0;
};

// Standard output and error of the process go to a file while a command runs in-process.
class Capture {
 public:
  explicit Capture(const std::string& path) : path_(path) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;  // the lines then go where they always go
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the streams back; what was written, split into standard output lines (those not
  // starting with "hvq: ") and error lines.
  void Finish(std::string* out, std::string* err) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      (line.rfind("hvq: ", 0) == 0 ? *err : *out) += line + "\n";
    }
  }

 private:
  std::string path_;
  int saved_out_ = -1, saved_err_ = -1;
};

std::unique_ptr<hvq::Session> OpenSession(const std::string& store, hvq::Reporter& r) {
  hvq::GlobalOptions options;
  options.store = store;
  return hvq::Session::Open(options, r);
}

// The content is the same and every stream there is is the same, but some are missing: what
// the store and the restore do when a stream cannot be captured or applied. Both keep the
// named streams as they keep attributes and times, as far as they can, and do not report a
// stream they could not keep (the content and the security descriptor decide the result).
bool StreamsLeftOut(const FileFacts& got, const FileFacts& want) {
  if (got.content != want.content || got.streams.size() >= want.streams.size()) return false;
  for (const auto& [name, data] : got.streams) {
    auto it = want.streams.find(name);
    if (it == want.streams.end() || it->second != data) return false;
  }
  return true;
}

// The bytes of a file with its user.* extended attributes (named streams, attributes).
struct FileBytes {
  std::string content;
  std::map<std::string, std::string> xattrs;
  bool operator==(const FileBytes&) const = default;
};

bool ReadBytes(const std::string& path, FileBytes* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = true;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) != 0;) {
    if (n < 0) {
      ok = false;
      break;
    }
    out->content.append(buf, static_cast<size_t>(n));
  }
  std::string names(4096, '\0');
  ssize_t len = ok ? ::flistxattr(fd, names.data(), names.size()) : -1;
  ok = ok && len >= 0;
  for (size_t pos = 0; ok && pos < static_cast<size_t>(len); pos = names.find('\0', pos) + 1) {
    const std::string name = names.c_str() + pos;
    if (name.rfind("user.", 0) != 0) continue;
    std::string value(65536, '\0');
    ssize_t vlen = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (vlen < 0) {
      ok = false;
    } else {
      value.resize(static_cast<size_t>(vlen));
      out->xattrs[name] = value;
    }
  }
  ::close(fd);
  return ok;
}

bool WriteBytes(const std::string& path, const FileBytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.content.data(), bytes.content.size()) ==
            static_cast<ssize_t>(bytes.content.size());
  for (const auto& [name, value] : bytes.xattrs) {
    ok = ok && ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
  }
  return ::close(fd) == 0 && ok;
}

// Every file of a folder (no subfolders in a store) by name.
typedef std::map<std::string, FileBytes> FolderBytes;

FolderBytes ReadFolder(const std::string& folder) {
  FolderBytes files;
  for (const std::string& name : Entries(folder)) {
    if (!ReadBytes(folder + "/" + name, &files[name])) files[name].content = "<unreadable>";
  }
  return files;
}

class FaultSweep {
 public:
  FaultSweep(const std::string& base, Op op, bool large)
      : base_(base), op_(op), content_(large ? kLargeContent : kSourceContent) {}

  // Instead of the sweep's k-th call of any kind, the n-th call of one name fails (in the
  // mode given to Run, which then takes n for k); empty: the full sweep.
  void FailOnly(const NamedCall& call) { only_ = call; }

  // One run at point k in the given mode; the bad states it found are appended to *bad.
  // Returns false once the operation ran to its end without reaching k.
  bool Run(uint64_t k, FaultMode mode, std::vector<std::pair<std::string, std::string>>* bad);
  // Objects (stored, or restored by a successful restore) that came without a named stream.
  uint64_t streams_left_out() const { return streams_left_out_; }
  // Failed runs that left a file the file system refused to remove (see the top).
  uint64_t refused_leftovers() const { return refused_leftovers_; }

 private:
  void Prepare();
  // The store with one object that restore, update, delete and the recount start from,
  // stored once and copied into each run's folder.
  void MakeTemplate();
  Outcome RunOperation(uint64_t k, FaultMode mode);
  void Check(const Outcome& o, FaultMode mode, std::vector<std::string>* problems);
  // Whether a file the run left may be one it could not remove (see the top); counts the
  // run as one that left such a file when so.
  bool RefusedLeftover();
  // What a fresh session sees: the listed identifiers (and, for an update, reason_), or a
  // problem.
  bool Survey(std::vector<uint64_t>* ids, std::vector<std::string>* problems);
  // The source a restored object should equal: the one with its content (of two stored).
  const FileFacts& SourceOf(const FileFacts& restored) const {
    return op_ == Op::kStoreBatch && restored.content == second_before_.content ? second_before_
                                                                                : source_before_;
  }
  bool IsStore() const {
    return op_ == Op::kStore || op_ == Op::kStoreMove || op_ == Op::kStoreBatch;
  }

  std::string base_;
  Op op_;
  const std::string& content_;  // of the source
  NamedCall only_{nullptr, 0};
  std::string dir_, store_, source_, second_, target_, scratch_;
  std::vector<uint64_t> stored_;  // before the operation
  FolderBytes template_;          // the store before the operation, when it holds an object
  bool run_failed_ = false;       // the run's operation reported a failure
  uint64_t streams_left_out_ =
      0;  // objects stored or restored without a stream (see StreamsLeftOut)
  uint64_t refused_leftovers_ = 0;    // failed runs that left a file they could not remove
  bool removal_refused_ = false;      // this run failed in the persistent mode, a removal refused
  bool left_over_ = false;            // this run left such a file
  bool listed_exact_ = false;         // every listed object restored byte for byte (Survey)
  bool listed_lacks_stream_ = false;  // a listed object restored without a stream (Survey)
  bool have_template_ = false;
  std::string reason_;  // the reason a fresh session reads from the stored object (update)
  FileFacts source_before_, second_before_, target_before_;
  std::set<std::string> target_folder_before_;
  int run_ = 0;
};

void FaultSweep::Prepare() {
  dir_ = base_ + "/run" + std::to_string(++run_);
  store_ = dir_ + "/store";
  source_ = dir_ + "/src/sample.bin";
  second_ = dir_ + "/src/second.bin";
  target_ = dir_ + "/out/target.bin";
  scratch_ = dir_ + "/scratch";
  for (const char* sub : {"", "/store", "/src", "/out", "/scratch"})
    std::filesystem::create_directories(dir_ + sub);
  Files::WriteFile(source_, content_);
  Files::WriteStream(source_, kStream, kStreamData);
  // Access time after the write time and recent: a read under relatime leaves it.
  const uint64_t now = (static_cast<uint64_t>(::time(nullptr)) + 11644473600ull) * 10000000ull;
  Files::SetMeta(source_, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM, now - 7200 * 10000000ull,
                 now - 60 * 10000000ull, now - 3600 * 10000000ull);
  if (op_ == Op::kStoreBatch) {
    Files::WriteFile(second_, kSecondContent);
    Files::WriteStream(second_, kStream, kOldTargetStream);
  }
  if (op_ == Op::kRestoreOverwrite) {
    Files::WriteFile(target_, kOldTarget);
    Files::WriteStream(target_, kStream, kOldTargetStream);
  }

  stored_.clear();
  if (!IsStore()) {
    if (!have_template_) {
      MakeTemplate();
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (const auto& [name, bytes] : template_)
      ASSERT_TRUE(WriteBytes(store_ + "/" + name, bytes)) << name;
    for (const std::string& name : Entries(store_)) {
      stored_.push_back(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16));
    }
  }
  ASSERT_TRUE(Files::ReadFacts(source_, &source_before_));
  ASSERT_EQ(source_before_.content, content_);
  ASSERT_EQ(source_before_.streams.count(kStream), 1u) << "the file system keeps no named streams";
  if (op_ == Op::kStoreBatch) {
    ASSERT_TRUE(Files::ReadFacts(second_, &second_before_));
  }
  if (op_ == Op::kRestoreOverwrite) {
    ASSERT_TRUE(Files::ReadFacts(target_, &target_before_));
  }
  target_folder_before_ = Entries(dir_ + "/out");
}

void FaultSweep::MakeTemplate() {
  hvq::Reporter r;
  std::string out, err;
  std::vector<uint64_t> ids;
  Capture cap(dir_ + "/prepare.txt");
  {
    auto s = OpenSession(store_, r);
    if (s) {
      hvq::StoreArgs args;
      args.files = {source_};
      args.reason = kOldReason;
      hvq::RunStore(*s, args, r);
      s->ListIds(&ids);
    }
  }
  cap.Finish(&out, &err);
  ASSERT_FALSE(r.failed()) << err;
  ASSERT_EQ(ids.size(), 1u) << err;
  // The template is checked as every run's outcome is.
  std::vector<std::string> problems;
  ASSERT_TRUE(Files::ReadFacts(source_, &source_before_));
  ASSERT_TRUE(Survey(&ids, &problems));
  EXPECT_EQ(problems, std::vector<std::string>());
  template_ = ReadFolder(store_);
  std::filesystem::remove_all(scratch_);
  std::filesystem::create_directories(scratch_);
  ASSERT_EQ(template_.size(), 1u);
  ASSERT_EQ(template_.begin()->first, hvq::FormatId(ids[0]) + ".zrq");
  for (const std::string& name : Entries(store_)) std::filesystem::remove(store_ + "/" + name);
  have_template_ = true;
}

Outcome FaultSweep::RunOperation(uint64_t k, FaultMode mode) {
  Outcome o;
  hvq::Reporter r;
  Capture cap(dir_ + "/run.txt");
  {
    auto s = OpenSession(store_, r);
    if (!s) {
      o.failed = true;
      cap.Finish(&o.out, &o.err);
      return o;
    }
    const std::string id = stored_.empty() ? std::string() : hvq::FormatId(stored_[0]);
    const long objects = static_cast<long>(s->kernel().LiveObjects());
    const long blocks = static_cast<long>(s->kernel().LiveBlocks());
    if (only_.name != nullptr) {
      s->kernel().InjectFault(only_.name, k, only_.code, mode);
    } else {
      s->kernel().ArmFaultSweep(k, mode);
    }
    switch (op_) {
      case Op::kStore:
      case Op::kStoreMove: {
        hvq::StoreArgs args;
        args.files = {source_};
        args.move = op_ == Op::kStoreMove;
        args.reason = kOldReason;
        hvq::RunStore(*s, args, r);
        break;
      }
      case Op::kStoreBatch: {
        hvq::StoreArgs args;
        args.files = {source_, second_};
        args.reason = kOldReason;
        args.jobs = 1;  // one thread: the k-th call is the same call in every run
        hvq::RunStore(*s, args, r);
        break;
      }
      case Op::kRestoreNew:
      case Op::kRestoreOverwrite: {
        hvq::RestoreArgs args;
        args.select.ids = {id};
        args.to = target_;
        args.overwrite = op_ == Op::kRestoreOverwrite;
        hvq::RunRestore(*s, args, r);
        break;
      }
      case Op::kUpdate: {
        hvq::UpdateArgs args;
        args.select.ids = {id};
        args.reason = kNewReason;
        hvq::RunUpdate(*s, args, r);
        break;
      }
      case Op::kDelete: {
        hvq::DeleteArgs args;
        args.select.ids = {id};
        hvq::RunDelete(*s, args, r);
        break;
      }
      case Op::kRecount: {
        hvq::CountArgs args;
        args.refresh = true;
        hvq::RunCount(*s, args, r);
        break;
      }
    }
    if (only_.name != nullptr) {
      o.calls = s->kernel().CallCount(only_.name);
      if (o.calls >= k) o.failed_call = only_.name;
    } else {
      o.calls = s->kernel().FaultSweepCount();
      o.failed_call = s->kernel().FaultSweepFailedCall();
    }
    for (const char* call : {"PropSetBool", "sys:fstatat", "sys:unlink", "sys:unlinkat",
                             "sys:rename", "sys:renameat2"}) {
      o.refused_removals += s->kernel().FailedCallCount(call);
    }
    s->kernel().ClearFaults();
    o.leaked_objects = static_cast<long>(s->kernel().LiveObjects()) - objects;
    o.leaked_blocks = static_cast<long>(s->kernel().LiveBlocks()) - blocks;
  }
  o.failed = r.failed();
  cap.Finish(&o.out, &o.err);
  return o;
}

bool FaultSweep::Survey(std::vector<uint64_t>* ids, std::vector<std::string>* problems) {
  hvq::Reporter r;
  std::string out, err;
  bool ok = true;
  Capture cap(dir_ + "/survey.txt");
  {
    auto s = OpenSession(store_, r);
    if (!s) {
      problems->push_back("a fresh session does not open");
      ok = false;
    } else {
      tERROR e = s->ListIds(ids);
      tDWORD count = 0;
      tERROR ce = s->storage().GetCount(&count, hvq::cCOUNT_TOTAL);
      if (HV_FAILED(e) || HV_FAILED(ce)) {
        problems->push_back("a fresh session cannot list or count the store");
        ok = false;
      } else if (count != ids->size()) {
        problems->push_back("the count " + std::to_string(count) + " differs from the " +
                            std::to_string(ids->size()) + " objects listed");
      }
      if (op_ == Op::kUpdate && !ids->empty()) {
        hvq::StoredObject so;
        reason_ = hvq::ReadObject(*s, (*ids)[0], "read", r, &so) && so.info ? so.info->reason
                                                                            : "<unreadable>";
      }
      listed_exact_ = true;
      listed_lacks_stream_ = false;
      for (uint64_t id : *ids) {
        const std::string to = scratch_ + "/" + hvq::FormatId(id);
        tERROR re = s->storage().RestoreObject(id, hv::testing::U16(to).c_str(), 0);
        FileFacts restored;
        const bool read = HV_SUCCEEDED(re) && Files::ReadFacts(to, &restored);
        const FileFacts& want = SourceOf(restored);
        listed_exact_ = listed_exact_ && read && SameData(restored, want);
        if (!read) {
          problems->push_back("a listed object does not restore: " + hv::testing::Err(re));
        } else if (StreamsLeftOut(restored, want)) {
          ++streams_left_out_;
          listed_lacks_stream_ = true;
          // The original with its streams is gone only after a --move that succeeded.
          if (op_ == Op::kStoreMove && !run_failed_) {
            problems->push_back(
                "a successful --move removed the original, and its stored object lacks a stream");
          }
        } else if (!SameData(restored, want)) {
          problems->push_back("a listed object restores other bytes than were stored (" +
                              Difference(restored, want) + ")");
        }
      }
    }
  }
  cap.Finish(&out, &err);
  return ok;
}

bool FaultSweep::RefusedLeftover() {
  if (!removal_refused_) return false;
  left_over_ = true;
  return true;
}

void FaultSweep::Check(const Outcome& o, FaultMode mode, std::vector<std::string>* problems) {
  removal_refused_ = mode == FaultMode::kPersistent && o.failed && o.refused_removals != 0;
  left_over_ = false;
  if (o.leaked_objects != 0 || o.leaked_blocks != 0) {
    problems->push_back("left alive: " + std::to_string(o.leaked_objects) + " object(s), " +
                        std::to_string(o.leaked_blocks) + " block(s)");
  }

  // The source.
  FileFacts source;
  const bool source_there = Files::ReadFacts(source_, &source);
  // A --move whose folder flush failed after the original was removed says so: the
  // original is gone (until a power failure brings it back), its stored object must be whole.
  const bool removal_unsure =
      op_ == Op::kStoreMove && o.failed && !source_there &&
      o.err.find("the removal of the original could not be flushed") != std::string::npos;
  if (op_ == Op::kStoreMove && !o.failed) {
    if (std::filesystem::exists(source_))
      problems->push_back("a successful --move left the source");
  } else if (removal_unsure) {
    // checked with the store below
  } else if (!source_there) {
    problems->push_back("the source is gone");
  } else if (!SameFile(source, source_before_)) {
    problems->push_back("the source changed");
  }
  FileFacts second;
  if (op_ == Op::kStoreBatch &&
      (!Files::ReadFacts(second_, &second) || !SameFile(second, second_before_))) {
    problems->push_back("the second source changed");
  }

  // The store, as a fresh session sees it. A folder that holds the very bytes of the
  // template (checked once, when the template was made) needs no new look.
  std::vector<uint64_t> ids;
  listed_exact_ = false;
  listed_lacks_stream_ = false;
  if (have_template_ && ReadFolder(store_) == template_) {
    ids = stored_;
    reason_ = kOldReason;
  } else if (!Survey(&ids, problems)) {
    return;
  }
  const std::set<uint64_t> listed(ids.begin(), ids.end());
  for (const std::string& name : Entries(store_)) {
    FileFacts f;
    const bool read = Files::ReadFacts(store_ + "/" + name, &f);
    const bool hidden = read && (f.attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    uint64_t id = 0;
    const bool object_name =
        name.size() == 20 && name.substr(16) == ".zrq" &&
        hvq::NormalizePrefix(name.substr(0, 16)).value_or("") == name.substr(0, 16);
    if (object_name) id = std::strtoull(name.substr(0, 16).c_str(), nullptr, 16);
    if (hidden) {
      if (object_name && listed.count(id) != 0)
        problems->push_back("a hidden object file is listed");
    } else if (!object_name || listed.count(id) == 0) {
      // Neither listed nor counted (the count is checked against the listing): a temporary
      // or an empty file the run could not remove harms nothing.
      if ((name.rfind(".hvcopy-", 0) == 0 || (read && f.content.empty())) && RefusedLeftover())
        continue;
      problems->push_back(std::string("the store folder holds ") +
                          (object_name ? "an object file" : "a file") +
                          " that is neither listed nor hidden (" +
                          (f.content.empty() ? "empty" : "not empty") + ")");
    }
  }

  const std::set<uint64_t> before(stored_.begin(), stored_.end());
  switch (op_) {
    case Op::kStore:
    case Op::kStoreMove:
      if (!o.failed && listed.size() != 1)
        problems->push_back("a successful store lists no object");
      if (removal_unsure && !(listed.size() == 1 && listed_exact_))
        problems->push_back("a --move removed the original, and its object is not stored whole");
      // A --move whose object lacks a stream keeps the original and says which stream
      // (once the one failed call is behind it, nothing keeps it from reading the object).
      if (op_ == Op::kStoreMove && mode == FaultMode::kOnce && o.failed && listed_lacks_stream_ &&
          o.err.find("stream " + std::string(kStream) + " does not read back") ==
              std::string::npos) {
        problems->push_back(
            "a --move kept the original without naming the stream its object lacks: " + o.err);
      }
      // A complete object whose removal was refused loses nothing: the source is still
      // there (checked above) and the object restores to it byte for byte.
      // A store that printed its object but could not see a stream of the original kept in
      // it fails all the same, and says so: the object is there, and so is the original.
      if (o.failed && op_ == Op::kStore && !listed.empty() &&
          !(!o.out.empty() && o.err.find(", but not its stream ") != std::string::npos) &&
          !(listed.size() == 1 && listed_exact_ && RefusedLeftover())) {
        problems->push_back("a failed store left a listed object");
      }
      break;
    case Op::kStoreBatch: {
      // Every identifier printed is listed (and restores exactly: Survey); a listed object
      // that was not printed is one whose removal the file system refused.
      std::set<uint64_t> printed;
      for (size_t at = 0; at < o.out.size(); at = o.out.find('\n', at) + 1) {
        if (o.out.size() - at >= 16)
          printed.insert(std::strtoull(o.out.substr(at, 16).c_str(), nullptr, 16));
        if (o.out.find('\n', at) == std::string::npos) break;
      }
      if (!o.failed && (printed.size() != 2 || listed != printed)) {
        problems->push_back("a successful store of two files lists " +
                            std::to_string(listed.size()) + " object(s) and printed " +
                            std::to_string(printed.size()));
      }
      for (uint64_t id : printed) {
        if (listed.count(id) == 0) problems->push_back("a store reported as done is not listed");
      }
      // A batch whose flush failed takes its stores back by deleting them, which in the
      // persistent mode is refused like every other call: a complete object stays.
      const bool undo_refused = mode == FaultMode::kPersistent && o.failed;
      for (uint64_t id : listed) {
        if (printed.count(id) != 0) continue;
        if (listed_exact_ && undo_refused) {
          left_over_ = true;
        } else {
          problems->push_back("a store reported as failed left a listed object");
        }
      }
      break;
    }
    case Op::kRestoreNew:
    case Op::kRestoreOverwrite: {
      FileFacts target;
      const bool there = Files::ReadFacts(target_, &target);
      if (!o.failed) {
        if (!there) {
          problems->push_back("a successful restore left no file");
        } else if (StreamsLeftOut(target, source_before_)) {
          ++streams_left_out_;
        } else if (!SameData(target, source_before_)) {
          problems->push_back("a successful restore wrote other bytes (" +
                              Difference(target, source_before_) + ")");
        }
      } else if (there && o.err.find(", but not its stream ") != std::string::npos &&
                 (SameData(target, source_before_) || StreamsLeftOut(target, source_before_))) {
        // Restored, but a stream did not arrive (or could not be seen to): the failure names
        // it, and the content stays.
      } else if (op_ == Op::kRestoreNew && there) {
        // Where no file was before, a new one that could not be removed replaced nothing.
        if (target_folder_before_.count("target.bin") != 0 || !RefusedLeftover()) {
          problems->push_back("a failed restore left the new file");
        }
      } else if (op_ == Op::kRestoreOverwrite && there && SameData(target, source_before_) &&
                 o.err.find("the replacement could not be flushed") != std::string::npos) {
        // Replaced, but the folder could not be flushed: it says so, and the new file is whole.
      } else if (op_ == Op::kRestoreOverwrite && (!there || !SameData(target, target_before_))) {
        problems->push_back(there ? "a failed replacing restore changed the old file"
                                  : "a failed replacing restore lost the old file");
      }
      // Nothing but the target itself (checked above) may be new in its folder.
      std::string extra;
      for (const std::string& n : Entries(dir_ + "/out")) {
        if (n == "target.bin" || target_folder_before_.count(n) != 0) continue;
        // Names made up by the writer (a temporary copy) differ from run to run; one the
        // failed run could not remove is left out (the old target is checked above).
        const bool temporary = n.rfind(".hvcopy-", 0) == 0;
        if (temporary && RefusedLeftover()) continue;
        extra += " " + (temporary ? std::string(".hvcopy-*") : n);
      }
      if (!extra.empty()) problems->push_back("the target folder holds" + extra);
      if (listed != before) problems->push_back("the restore changed what is stored");
      break;
    }
    case Op::kUpdate: {
      if (listed != before) {
        problems->push_back("the update changed what is listed");
        break;
      }
      if (!o.failed && reason_ != kNewReason)
        problems->push_back("a successful update left reason " + reason_);
      if (o.failed && reason_ != kOldReason && reason_ != kNewReason) {
        problems->push_back("a failed update left reason " + reason_);
      }
      break;
    }
    case Op::kDelete:
      if (!o.failed && !listed.empty())
        problems->push_back("a successful delete left the object listed");
      break;
    case Op::kRecount:
      if (listed != before) problems->push_back("the recount changed what is listed");
      if (!o.failed && o.out != std::to_string(before.size()) + "\n") {
        problems->push_back("the recount printed " + o.out.substr(0, o.out.find('\n')));
      }
      break;
  }
}

bool FaultSweep::Run(uint64_t k, FaultMode mode,
                     std::vector<std::pair<std::string, std::string>>* bad) {
  Prepare();
  if (::testing::Test::HasFatalFailure()) return false;
  Outcome o = RunOperation(k, mode);
  run_failed_ = o.failed;
  std::vector<std::string> problems;
  const bool reached = o.calls >= k;
  if (!reached && o.failed) problems.push_back("failed without a fault: " + o.err);
  Check(o, mode, &problems);
  if (left_over_ && problems.empty()) ++refused_leftovers_;
  for (const std::string& p : problems) {
    std::ostringstream point;
    point << "k=" << k << " (" << o.failed_call << ")";
    if (!o.err.empty()) point << ", " << o.err.substr(0, o.err.find('\n'));
    bad->emplace_back(point.str(),
                      std::string(mode == FaultMode::kOnce ? "once: " : "persistent: ") + p);
  }
  if (std::getenv("HV_FAULT_SWEEP_KEEP") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  return reached;
}

// Whether files in folder keep user extended attributes (the xattr stream store's streams).
bool KeepsStreams(const std::string& folder) {
  const std::string probe = folder + "/probe";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool kept = ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return kept;
}

class FaultSweepTest : public ::testing::TestWithParam<OpCase> {
 protected:
  void SetUp() override {
    // Thousands of runs make and remove small files: a memory file system keeps the sweep
    // quick when there is one that keeps named streams (user extended attributes); else
    // the usual temporary folder. HV_FAULT_SWEEP_DIR names another place.
    const char* tmp = std::getenv("TMPDIR");
    const char* chosen = std::getenv("HV_FAULT_SWEEP_DIR");
    for (const char* place : {chosen, "/dev/shm", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"}) {
      if (place == nullptr || *place == '\0') continue;
      std::string pattern = std::string(place) + "/hv-sweep-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      if (KeepsStreams(pattern) || place != std::string("/dev/shm")) {
        base_ = pattern;
        break;
      }
      std::filesystem::remove_all(pattern);
    }
    ASSERT_FALSE(base_.empty()) << "no folder for the sweep";
    // Thousands of runs write and flush small files: the flushes still are fault points,
    // but do not wait for the disk (durability is not what this sweep looks at).
    hv::platform::Syscalls& sys = hv::platform::syscalls();
    saved_fsync_ = sys.fsync;
    saved_fdatasync_ = sys.fdatasync;
    sys.fsync = [](int fd) { return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0; };
    sys.fdatasync = [](int fd) { return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0; };
  }
  void TearDown() override {
    hv::platform::syscalls().fsync = saved_fsync_;
    hv::platform::syscalls().fdatasync = saved_fdatasync_;
    std::error_code ec;
    if (std::getenv("HV_FAULT_SWEEP_KEEP") == nullptr) std::filesystem::remove_all(base_, ec);
  }
  std::string base_;
  int (*saved_fsync_)(int) = nullptr;
  int (*saved_fdatasync_)(int) = nullptr;
};

// Points and bad states over every operation swept in this process.
uint64_t g_total_runs = 0;
size_t g_total_bad = 0;
int g_swept = 0;

class TotalFigure : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_swept > 1) {
      std::printf("fault sweep total: %d operations, %llu runs (points x modes), %zu bad states\n",
                  g_swept, static_cast<unsigned long long>(g_total_runs), g_total_bad);
    }
  }
};
const auto* const g_total_figure = ::testing::AddGlobalTestEnvironment(new TotalFigure);

TEST_P(FaultSweepTest, EveryFailingCallLeavesASoundStore) {
  const OpCase& c = GetParam();
  FaultSweep sweep(base_, c.op, c.large);
  BadStates bad;
  uint64_t runs = 0, points[2] = {0, 0};
  // The full sweep once; a large file's sweep once per call of its data path.
  std::vector<NamedCall> sweeps = {NamedCall{nullptr, 0}};
  if (c.large) sweeps.assign(std::begin(kDataPathCalls), std::end(kDataPathCalls));
  // HV_FAULT_SWEEP_K=k runs that one point only (in both modes), to look at a finding;
  // HV_FAULT_SWEEP_KEEP=1 keeps the runs' folders.
  const char* only = std::getenv("HV_FAULT_SWEEP_K");
  const uint64_t only_k = only != nullptr ? std::strtoull(only, nullptr, 10) : 0;
  const auto start = std::chrono::steady_clock::now();
  for (const NamedCall& call : sweeps) {
    for (FaultMode mode : {FaultMode::kOnce, FaultMode::kPersistent}) {
      sweep.FailOnly(call);
      for (uint64_t k = only_k != 0 ? only_k : 1;; ++k) {
        ++runs;
        std::vector<std::pair<std::string, std::string>> problems;
        const bool reached = sweep.Run(k, mode, &problems);
        if (::testing::Test::HasFatalFailure()) return;
        for (const auto& [point, problem] : problems) bad.Add(point, problem);
        if (!reached) break;
        ++points[mode == FaultMode::kOnce ? 0 : 1];
        if (only_k != 0) break;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "fault sweep %-34s %5llu + %5llu points (once + persistent), %5llu runs, %zu bad states; "
      "%llu objects came without a stream; %llu failed runs left a file the file system refused to "
      "remove "
      "(%.1f s)\n",
      c.name, static_cast<unsigned long long>(points[0]),
      static_cast<unsigned long long>(points[1]), static_cast<unsigned long long>(runs),
      bad.total(), static_cast<unsigned long long>(sweep.streams_left_out()),
      static_cast<unsigned long long>(sweep.refused_leftovers()), seconds);
  std::fflush(stdout);
  g_total_runs += runs;
  g_total_bad += bad.total();
  ++g_swept;
  EXPECT_GT(points[0], 0u) << "the operation made no fault-checked call";
  EXPECT_EQ(points[0], points[1]) << "both modes fail the same calls up to k";
  bad.Report(c.name);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweepTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<OpCase>& info) {
                           return hv::testing::TestName(info.param.name);
                         });

}  // namespace
