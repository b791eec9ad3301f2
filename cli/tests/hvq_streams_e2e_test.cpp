// End-to-end tests of named streams: files whose paths hold colons, streams that cannot be
// kept, the bytes of a stored stream, and files with as many streams as one listing holds.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

class HvqStreamsTest : public HvqE2eTest {
 protected:
  // Gives the file at path a named stream in the layout Samba keeps it.
  void AddStream(const std::string& path, const std::string& name, const std::string& data) {
    ASSERT_EQ(Sh("setfattr -n " + Quote("user.DosStream." + name + ":$DATA") + " -v 0x" +
                 Hex(data) + "00 " + Quote(path) + " && echo ok"),
              "ok\n");
  }
  // The named streams of the file at path as getfattr shows them.
  std::string Streams(const std::string& path) {
    return Sh("getfattr --absolute-names -d -m user.DosStream -e hex " + Quote(path) +
              " | grep -v '^# file'");
  }
  // Stores the file at path with the stream store chosen, checks that the object keeps every
  // stream of names, removes the file (remove_streams takes whatever holds its streams), restores
  // it.
  void StoreAndRestore(const std::string& store_kind, const std::string& path,
                       const std::vector<std::string>& names,
                       const std::function<void()>& remove_streams);
};

TEST_F(HvqStreamsTest, AColonAnywhereInThePathKeepsTheStreamsOnStoreAndRestore) {
  ASSERT_EQ(::mkdir((home() + "/a:b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home() + "/dir:x").c_str(), 0755), 0);
  const std::vector<std::string> files = {"a:b/f.txt", "c:d.txt", "e:"};
  for (const std::string& f : files) {
    WriteFile(home() + "/" + f, "content of " + f);
    AddStream(home() + "/" + f, "Zone.Identifier", "[ZoneTransfer] " + f);
  }
  std::vector<uint64_t> ids = Store(files);
  ASSERT_EQ(ids.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string path = home() + "/" + files[i];
    const std::string before = Streams(path);
    json o = json::parse(Run({"show", "--json", IdText(ids[i])}).out);
    ASSERT_EQ(o["streams"].size(), 1u) << o.dump();
    EXPECT_EQ(o["streams"][0]["name"], "Zone.Identifier");

    const std::string to = "dir:x/" + std::to_string(i);
    RunResult r = Run({"restore", IdText(ids[i]), "--to", to});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Streams(home() + "/" + to), before);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    r = Run({"restore", IdText(ids[i])});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Streams(path), before);
    EXPECT_EQ(ReadFile(path), "content of " + files[i]);
  }
  EXPECT_FALSE(Exists(home() + "/c")) << "no file named after the part before a colon";
  EXPECT_FALSE(Exists(home() + "/e"));
}

TEST_F(HvqStreamsTest, AStreamThatCannotBeKeptFailsTheRestoreAndTheOthersArrive) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(home().c_str(), &fs), 0);
  if (fs.f_type != 0xEF53) GTEST_SKIP() << "needs ext4, whose extended attributes hold ~4 KiB";
  // Kept beside the file in the depot store, a stream of 60,000 bytes is stored as any other.
  const std::string f = home() + "/f";
  WriteFile(f, "content");
  ASSERT_EQ(::mkdir((home() + "/.f.streams").c_str(), 0700), 0);
  const std::string big = Content(60000, 3);
  WriteFile(home() + "/.f.streams/a_small", "tiny");
  WriteFile(home() + "/.f.streams/big", big);
  WriteFile(home() + "/.f.streams/z_small", "tiny too");
  RunResult r = Run({"--streams", "depot", "store", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = r.out.substr(0, 16);
  ASSERT_EQ(Sh("rm -r " + Quote(f) + " " + Quote(home() + "/.f.streams") + " && echo ok"), "ok\n");

  // Restored into extended attributes: the content and the streams that fit arrive, the one
  // that does not is named with its size and why.
  r = Run({"restore", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hvq: cannot restore " + id + ": restored to " + f +
                       ", but not its stream big (60000 bytes): this file system's extended "
                       "attributes cannot hold it (--streams depot, or another file system, can) "
                       "(ERR_FAILED)\n");
  EXPECT_EQ(ReadFile(f), "content");
  const std::string kept = Streams(f);
  EXPECT_TRUE(Contains(kept, "user.DosStream.a_small:$DATA=0x" + Hex("tiny") + "00")) << kept;
  EXPECT_TRUE(Contains(kept, "user.DosStream.z_small:$DATA=0x" + Hex("tiny too") + "00")) << kept;
  EXPECT_FALSE(Contains(kept, "user.DosStream.big")) << kept;

  // Its bytes are not out of reach, and the depot store holds it.
  r = Run({"export", "--stream", "big", id, "-o", "big.out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/big.out"), big);
  r = Run({"export", "--stream", "none", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "it has no stream none (it has a_small, big, z_small)")) << r.err;
  r = Run({"--streams", "depot", "restore", id, "--to", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/.g.streams/big"), big);
}

TEST_F(HvqStreamsTest, AStoreSaysWhichStreamItCouldNotKeep) {
  const std::string f = home() + "/f";
  WriteFile(f, "content");
  ASSERT_EQ(::mkdir((home() + "/.f.streams").c_str(), 0700), 0);
  WriteFile(home() + "/.f.streams/huge", Content((1 << 20) + 1, 4));
  WriteFile(home() + "/.f.streams/small", "kept");
  RunResult r = Run({"--streams", "depot", "store", "f"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  const std::string id = r.out.substr(0, 16);
  EXPECT_EQ(r.err, "hvq: cannot store f: stored as " + id +
                       ", but not its stream huge (1048577 bytes): it is larger than 1 MiB, the "
                       "most a stored stream holds (ERR_FAILED)\n");
  EXPECT_TRUE(Exists(f)) << "a plain store leaves the original";
  json o = json::parse(Run({"show", "--json", id}).out);
  ASSERT_EQ(o["streams"].size(), 1u) << o.dump();
  EXPECT_EQ(o["streams"][0]["name"], "small");
}

// 75 stream names whose records in the system's stream listing fill its 32 KiB buffer to
// 75 stream names whose records in the system's stream listing fill its 32 KiB buffer to
// the last byte: the unnamed stream (40 bytes), 74 names of 201 bytes (440 bytes each) and a
// last one, sorting last, of 65 bytes (168 bytes).
std::vector<std::string> NamesFillingOneListing() {
  std::vector<std::string> names;
  for (int i = 0; i < 74; ++i)
    names.push_back(std::string(200, static_cast<char>('a' + i % 25)) +
                    static_cast<char>('A' + i / 25));
  names.push_back(std::string(65, 'z'));
  return names;
}

std::string StreamData(size_t i) { return "stream " + std::to_string(i) + " of the file"; }

void HvqStreamsTest::StoreAndRestore(const std::string& store_kind, const std::string& path,
                                     const std::vector<std::string>& names,
                                     const std::function<void()>& remove_streams) {
  RunResult r = Run({"--streams", store_kind, "store", path});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = r.out.substr(0, 16);
  json o = json::parse(Run({"show", "--json", id}).out);
  std::map<std::string, size_t> want, stored;
  for (size_t i = 0; i < names.size(); ++i) want[names[i]] = StreamData(i).size();
  for (const json& stream : o["streams"]) stored[stream["name"]] = stream["size"];
  for (const auto& [name, size] : want) {
    auto it = stored.find(name);
    EXPECT_TRUE(it != stored.end() && it->second == size)
        << "the stream of " << name.size() << " bytes " << name.substr(0, 8) << "... is stored";
  }
  ASSERT_EQ(stored.size(), want.size());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  remove_streams();
  r = Run({"--streams", store_kind, "restore", id});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(HvqStreamsTest, AFileWhoseStreamsFillOneListingKeepsEveryOneInTheDepot) {
  const std::vector<std::string> names = NamesFillingOneListing();
  const std::string file = home() + "/f";
  const std::string depot = home() + "/.f.streams";
  WriteFile(file, "content");
  ASSERT_EQ(::mkdir(depot.c_str(), 0755), 0);
  for (size_t i = 0; i < names.size(); ++i) WriteFile(depot + "/" + names[i], StreamData(i));
  StoreAndRestore("depot", file, names, [&] { std::filesystem::remove_all(depot); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadFile(file), "content");
  size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(depot)) {
    (void)entry;
    ++found;
  }
  EXPECT_EQ(found, names.size());
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(ReadFile(depot + "/" + names[i]), StreamData(i)) << names[i];
}

// --move removes an original only when every stream the enumerator finds on it is stored:
// also the last of a listing that fills the query buffer, and never one the store left out.
TEST_F(HvqStreamsTest, MoveRemovesTheOriginalOnlyWhenEveryStreamIsStored) {
  const std::vector<std::string> names = NamesFillingOneListing();
  const std::string depot = home() + "/.f.streams";
  WriteFile(home() + "/f", "content");
  ASSERT_EQ(::mkdir(depot.c_str(), 0755), 0);
  for (size_t i = 0; i < names.size(); ++i) WriteFile(depot + "/" + names[i], StreamData(i));
  RunResult r = Run({"--streams", "depot", "store", "--move", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(home() + "/f"));
  EXPECT_FALSE(Exists(depot)) << "the streams go with their file";
  r = Run({"--streams", "depot", "restore", r.out.substr(0, 16)});
  ASSERT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(ReadFile(depot + "/" + names[i]), StreamData(i)) << names[i];

  // A stream above the largest one a store keeps (1 MiB) does not read back from the object.
  const std::string big(2 << 20, 'b');
  WriteFile(home() + "/g", "other content");
  ASSERT_EQ(::mkdir((home() + "/.g.streams").c_str(), 0755), 0);
  WriteFile(home() + "/.g.streams/small", "kept");
  WriteFile(home() + "/.g.streams/big", big);
  r = Run({"--streams", "depot", "store", "--move", "g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "its stream big does not read back from it; the original is kept"))
      << r.err;
  EXPECT_EQ(ReadFile(home() + "/g"), "other content");
  EXPECT_EQ(ReadFile(home() + "/.g.streams/small"), "kept");
  EXPECT_EQ(ReadFile(home() + "/.g.streams/big"), big);
}

// The xattr store needs a file system whose extended attributes hold 75 long names: tmpfs
// does (ext4 keeps them in one block and does not).
TEST_F(HvqStreamsTest, AFileWhoseStreamsFillOneListingKeepsEveryOneInExtendedAttributes) {
  std::string folder = "/dev/shm/hvq-e2e-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct Cleanup {
    std::string folder;
    ~Cleanup() { std::filesystem::remove_all(folder); }
  } cleanup{folder};
  const std::vector<std::string> names = NamesFillingOneListing();
  const std::string file = folder + "/f";
  WriteFile(file, "content");
  auto attribute = [](const std::string& name) { return "user.DosStream." + name + ":$DATA"; };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string value = StreamData(i) + std::string(1, '\0');
    if (::setxattr(file.c_str(), attribute(names[i]).c_str(), value.data(), value.size(), 0) != 0)
      GTEST_SKIP() << folder << " holds no 75 such attributes: " << std::strerror(errno);
  }
  StoreAndRestore("xattr", file, names, [] {});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadFile(file), "content");
  for (size_t i = 0; i < names.size(); ++i) {
    char value[256];
    ssize_t got = ::getxattr(file.c_str(), attribute(names[i]).c_str(), value, sizeof(value));
    EXPECT_EQ(got > 0 ? std::string(value, got) : std::string(),
              StreamData(i) + std::string(1, '\0'))
        << names[i];
  }
}

}  // namespace
}  // namespace hvq::testing
