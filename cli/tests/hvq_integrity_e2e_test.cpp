// End-to-end tests of the content checksum: what store records, what verify finds, and
// restores and exports that refuse damaged content.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/storage_client.h"
#include "cli/stored_object.h"
#include "cli/tests/hvq_runner.h"
#include "container/value_names.h"
#include "kernel/kernel.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

class IntegrityTest : public HvqTest {
 protected:
  // Stores one file; its identifier.
  std::string StoreOne(const std::string& path) {
    RunResult r = Run({"store", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 16);
  }
  // A kernel of this process with the module loaded and a storage object on the store, as
  // another caller of the module has them; f(kernel, storage).
  void WithStorage(const std::function<void(hv::kernel::Kernel&, hvq::StorageClient&)>& f) {
    std::unique_ptr<hv::kernel::Kernel> kernel = hv::kernel::Kernel::Create();
    tERROR entry = errOK;
    bool ok = false;
    ASSERT_EQ(kernel->LoadModule(HV_MODULE_PATH, &entry, &ok), errOK);
    hOBJECT storage = nullptr;
    ASSERT_EQ(ObjCreate(kernel->root(), &storage, IID_HV, PID_HV, 0), errOK);
    ASSERT_EQ(PropSetStr(storage, nullptr, PROP_HV_FOLDER, store().c_str(), 0, CP_NARROW), errOK);
    ASSERT_EQ(ObjCreateDone(storage), errOK);
    hvq::StorageClient client(*kernel, storage);
    f(*kernel, client);
    ObjClose(storage);
  }
  // Stores a file as another caller of the module would (no hvq): an object without hvq's
  // checksums. With earlier_hvq, then records its SHA-256 and the values' digest, as an hvq
  // did before it recorded the XXH3 beside them. Its identifier.
  std::string StoreWithoutHvq(const std::string& path, bool earlier_hvq = false) {
    tQWORD id = 0;
    WithStorage([&](hv::kernel::Kernel& kernel, hvq::StorageClient& client) {
      hOBJECT io = nullptr;
      ASSERT_EQ(ObjCreate(kernel.root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
      EXPECT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW), errOK);
      EXPECT_EQ(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
      EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
      EXPECT_EQ(ObjCreateDone(io), errOK);
      EXPECT_EQ(client.StoreObject(io, 0, nullptr, nullptr, &id), errOK);
      ObjClose(io);
      if (!earlier_hvq) return;
      const std::string content = ReadFile(path);
      const Sha256 digest = Sha256Of(content.data(), content.size());
      hOBJECT handle = nullptr;
      ASSERT_EQ(client.GetObject(&handle, id, true, nullptr), errOK);
      Container c(kernel, handle);
      EXPECT_EQ(c.SetNamedProp(hv::kHvqSha256, digest.data(), 32), errOK);
      EXPECT_EQ(WriteValuesSha256(c), errOK);
    });
    return IdText(id);
  }
  // What sha256sum says of a file.
  std::string Sha256Sum(const std::string& path) {
    return Sh("sha256sum " + Quote(path)).substr(0, 64);
  }
};

struct Sized {
  const char* name;
  size_t size;
};
const Sized kSizes[] = {{"empty", 0},    {"one", 1},           {"page", 4096},
                        {"page1", 4097}, {"chunk", 16384 + 3}, {"large", (5u << 20) + 11}};

TEST_F(IntegrityTest, StoreRecordsTheSha256OfTheContentThatShowAndListGive) {
  std::vector<std::string> files;
  for (const Sized& s : kSizes) {
    files.push_back(home() + "/" + s.name);
    WriteFile(files.back(), Content(s.size, static_cast<uint32_t>(s.size) + 17));
  }
  // One store of the small files together (a batch), and the large one on its own.
  std::vector<std::string> args = {"store"};
  args.insert(args.end(), files.begin(), files.end());
  RunResult stored = Run(args);
  ASSERT_EQ(stored.status, 0) << stored.err;
  std::vector<std::string> lines = Lines(stored.out);
  ASSERT_EQ(lines.size(), files.size()) << stored.out;

  RunResult list = Run({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  json listed = json::parse(list.out);
  RunResult long_list = Run({"list", "--long"});
  ASSERT_EQ(long_list.status, 0) << long_list.err;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string id = lines[i].substr(0, 16);
    const std::string want = Sha256Sum(files[i]);
    RunResult show = Run({"show", "--json", id});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(json::parse(show.out)["sha256"], want) << files[i];
    RunResult text = Run({"show", id});
    EXPECT_NE(text.out.find("sha256      " + want + "\n"), std::string::npos) << text.out;
    bool in_list = false;
    for (const json& e : listed) in_list = in_list || (e["id"] == id && e["sha256"] == want);
    EXPECT_TRUE(in_list) << files[i] << "\n" << list.out;
    EXPECT_NE(long_list.out.find(id + "  " + want + "  "), std::string::npos) << long_list.out;
  }
  // The default line stays as it was: no hash in it.
  RunResult plain = Run({"list"});
  EXPECT_EQ(plain.out.find(Sha256Sum(files[0])), std::string::npos) << plain.out;

  // An update of the reason keeps the hash.
  const std::string id = lines[1].substr(0, 16);
  ASSERT_EQ(Run({"update", id, "--reason", "again"}).status, 0);
  RunResult after = Run({"show", "--json", id});
  EXPECT_EQ(json::parse(after.out)["sha256"], Sha256Sum(files[1]));
  EXPECT_EQ(json::parse(after.out)["reason"], "again");
}

// Where damage goes in a container file, from its header: the data region and the region of
// named values behind it.
struct Regions {
  uint64_t data_offset = 0, data_size = 0, props_offset = 0, props_size = 0;
};
Regions ReadRegions(const std::string& container) {
  Regions r;
  std::string h = container.substr(0, 64);
  auto u64 = [&h](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(h[at + i]);
    return v;
  };
  r.props_offset = u64(16);
  r.props_size = u64(32);
  r.data_offset = u64(40);
  r.data_size = u64(48);
  return r;
}

TEST_F(IntegrityTest, DamagedObjectsAreNamedByVerifyAndNeverRestoredOrExported) {
  ASSERT_EQ(::mkdir((home() + "/in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home() + "/out").c_str(), 0755), 0);
  struct File {
    std::string name;
    size_t size;
    std::string damage;  // empty: none
    std::string content = "", id = "";
  };
  std::vector<File> files;
  for (const Sized& s : kSizes) files.push_back({std::string("ok-") + s.name, s.size, ""});
  for (const char* damage : {"data start", "data middle", "data end", "values", "truncated"})
    files.push_back({std::string("bad-") + damage, (2u << 20) + 3, damage});
  files.push_back({"small data middle", 5000, "data middle"});
  std::vector<std::string> args = {"store"};
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].content = Content(files[i].size, static_cast<uint32_t>(100 + i));
    WriteFile(home() + "/in/" + files[i].name, files[i].content);
    args.push_back(home() + "/in/" + files[i].name);
  }
  RunResult stored = Run(args);
  ASSERT_EQ(stored.status, 0) << stored.err;
  std::vector<std::string> lines = Lines(stored.out);
  ASSERT_EQ(lines.size(), files.size()) << stored.out;
  for (size_t i = 0; i < files.size(); ++i) files[i].id = lines[i].substr(0, 16);
  // An object of another caller of the module, without checksums: verified for its
  // structure only, restored and exported as before.
  const std::string old_content = Content(70000, 99);
  WriteFile(home() + "/in/old", old_content);
  const std::string old_id = StoreWithoutHvq(home() + "/in/old");

  for (const File& f : files) {
    if (f.damage.empty()) continue;
    const std::string path = store() + "/" + f.id + ".zrq";
    std::string bytes = ReadFile(path);
    Regions r = ReadRegions(bytes);
    ASSERT_EQ(r.props_offset, r.data_offset + r.data_size) << f.name;
    if (f.damage == "truncated") {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(r.props_offset + r.props_size / 2)), 0);
      continue;
    }
    uint64_t at = f.damage == "data start"    ? r.data_offset
                  : f.damage == "data middle" ? r.data_offset + r.data_size / 2
                  : f.damage == "data end"    ? r.data_offset + r.data_size - 1
                                              : r.props_offset + r.props_size / 2;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    WriteFile(path, bytes);
  }

  RunResult verify = Run({"verify"});
  EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
  RunResult verify_json = Run({"verify", "--json"});
  EXPECT_EQ(verify_json.status, 1);
  json report = json::parse(verify_json.out);
  std::map<std::string, std::string> status;
  for (const json& o : report["objects"]) status[o["id"]] = o["status"];
  for (const File& f : files) {
    const std::string line = f.id + (f.damage.empty() ? "  ok\n" : "  damaged: ");
    EXPECT_NE(verify.out.find(line), std::string::npos) << f.name << "\n" << verify.out;
    EXPECT_EQ(status[f.id], f.damage.empty() ? "ok" : "damaged") << f.name;
  }
  EXPECT_NE(verify.out.find(old_id + "  no checksum recorded: structure ok\n"), std::string::npos)
      << verify.out;
  EXPECT_EQ(status[old_id], "no checksum");
  const size_t total = files.size() + 1, bad = 6;
  EXPECT_NE(verify.out.find("verified " + std::to_string(total) +
                            " objects: " + std::to_string(total - bad - 1) + " ok, " +
                            std::to_string(bad) + " damaged, 1 without a checksum\n"),
            std::string::npos)
      << verify.out;
  EXPECT_EQ(report["damaged"], bad);
  // On a terminal a bar shows the work (the store holds more than a bar's threshold).
  RunResult tty = RunOnTerminal({"verify"});
  EXPECT_EQ(tty.status, 1);
  EXPECT_NE(tty.err.find("verifying " + std::to_string(total) + " objects"), std::string::npos)
      << tty.err;

  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string to = home() + "/out/" + f.id;
    RunResult restored = Run({"restore", f.id, "--to", to});
    RunResult exported = Run({"export", f.id, "-o", to + ".export"});
    WriteFile(to + ".old", "the old file");
    RunResult over = Run({"restore", f.id, "--to", to + ".old", "--overwrite"});
    if (f.damage.empty()) {
      EXPECT_EQ(restored.status, 0) << restored.err;
      EXPECT_EQ(ReadFile(to), f.content);
      EXPECT_EQ(exported.status, 0) << exported.err;
      EXPECT_EQ(ReadFile(to + ".export"), f.content);
      EXPECT_EQ(over.status, 0) << over.err;
      EXPECT_EQ(ReadFile(to + ".old"), f.content);
      continue;
    }
    EXPECT_EQ(restored.status, 1);
    EXPECT_FALSE(Exists(to));
    EXPECT_EQ(exported.status, 1);
    EXPECT_FALSE(Exists(to + ".export"));
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(ReadFile(to + ".old"), "the old file");
    if (f.damage == "values") {
      // A new checksum of the values would hide their damage: update refuses.
      EXPECT_EQ(Run({"update", f.id, "--reason", "x"}).status, 1);
      EXPECT_EQ(Run({"verify", f.id}).status, 1);
    }
    if (f.damage.substr(0, 4) == "data") {
      for (const RunResult* r : {&restored, &exported, &over}) {
        EXPECT_NE(r->err.find("the stored content is damaged"), std::string::npos) << r->err;
        EXPECT_NE(r->err.find("'hvq verify " + f.id + "'"), std::string::npos) << r->err;
        EXPECT_NE(r->err.find("hvq export --force-damaged " + f.id), std::string::npos) << r->err;
      }
      // The damaged bytes can still be had, with a warning: all of them, one of them changed.
      RunResult forced = Run({"export", "--force-damaged", f.id, "-o", to + ".forced"});
      EXPECT_EQ(forced.status, 0) << forced.err;
      EXPECT_NE(forced.err.find("warning"), std::string::npos);
      std::string got = ReadFile(to + ".forced");
      ASSERT_EQ(got.size(), f.content.size());
      size_t differ = 0;
      for (size_t i = 0; i < got.size(); ++i) differ += got[i] != f.content[i];
      EXPECT_EQ(differ, 1u);
      // To standard output the bytes cannot be taken back: it says so and fails.
      RunResult piped = Run({"export", f.id});
      EXPECT_EQ(piped.status, 1);
      EXPECT_NE(piped.err.find("standard output is not the stored file"), std::string::npos)
          << piped.err;
    }
  }

  RunResult old_restore = Run({"restore", old_id, "--to", home() + "/out/old"});
  EXPECT_EQ(old_restore.status, 0) << old_restore.err;
  EXPECT_EQ(ReadFile(home() + "/out/old"), old_content);
  RunResult old_show = Run({"show", "--json", old_id});
  EXPECT_TRUE(json::parse(old_show.out)["sha256"].is_null()) << old_show.out;
  // Only the whole ones, named: all well.
  std::vector<std::string> whole = {"verify", old_id};
  for (const File& f : files)
    if (f.damage.empty()) whole.push_back(f.id);
  RunResult verify_whole = Run(whole);
  EXPECT_EQ(verify_whole.status, 0) << verify_whole.out << verify_whole.err;
}

// A restore checks the XXH3 recorded beside the SHA-256, and the SHA-256 of an object an
// earlier hvq stored without it; verify checks both. Damage to either is found.
TEST_F(IntegrityTest, ARestoreChecksTheXxh3OrWithoutOneTheSha256) {
  const std::string content = Content((3u << 20) + 5, 7);
  WriteFile(home() + "/new", content);
  WriteFile(home() + "/earlier", content + "x");
  const std::string new_id = StoreOne(home() + "/new");
  const std::string earlier_id = StoreWithoutHvq(home() + "/earlier", true);
  RunResult shown = Run({"show", "--json", earlier_id});
  EXPECT_EQ(json::parse(shown.out)["sha256"], Sha256Sum(home() + "/earlier")) << shown.out;
  EXPECT_EQ(Run({"verify", new_id, earlier_id}).status, 0);

  for (const std::string& id : {new_id, earlier_id}) {
    SCOPED_TRACE(id);
    const std::string path = store() + "/" + id + ".zrq";
    std::string bytes = ReadFile(path);
    Regions r = ReadRegions(bytes);
    bytes[r.data_offset + r.data_size / 3] ^= 0x10;
    WriteFile(path, bytes);
    const std::string to = home() + "/restored-" + id;
    RunResult restored = Run({"restore", id, "--to", to});
    EXPECT_EQ(restored.status, 1);
    EXPECT_FALSE(Exists(to));
    EXPECT_NE(restored.err.find(id == new_id ? "(its checksum differs" : "(its SHA-256 differs"),
              std::string::npos)
        << restored.err;
    EXPECT_EQ(Run({"verify", id}).status, 1);
  }
}

// The XXH3 is recorded, covered by the values' digest: a changed XXH3 is found by verify
// as damaged values, and a restore refuses the object.
TEST_F(IntegrityTest, AChangedXxh3IsDamageToTheValues) {
  WriteFile(home() + "/f", Content(100000, 8));
  const std::string id = StoreOne(home() + "/f");
  WithStorage([&](hv::kernel::Kernel& kernel, hvq::StorageClient& client) {
    hOBJECT handle = nullptr;
    ASSERT_EQ(client.GetObject(&handle, std::stoull(id, nullptr, 16), true, nullptr), errOK);
    Container c(kernel, handle);
    std::string v;
    ASSERT_EQ(c.ReadNamedProp(hv::kHvqXxh3, &v), errOK);
    ASSERT_EQ(v, Xxh3Bytes(Xxh3Of(Content(100000, 8).data(), 100000)));
    v[7] ^= 1;
    ASSERT_EQ(c.SetNamedProp(hv::kHvqXxh3, v.data(), 8), errOK);
    ASSERT_EQ(c.Flush(), errOK);
  });
  RunResult verify = Run({"verify", id});
  EXPECT_EQ(verify.status, 1) << verify.out;
  EXPECT_NE(verify.out.find(id + "  damaged: "), std::string::npos) << verify.out;
  EXPECT_EQ(Run({"restore", id, "--to", home() + "/out"}).status, 1);
  EXPECT_FALSE(Exists(home() + "/out"));
}

}  // namespace
}  // namespace hvq::testing
