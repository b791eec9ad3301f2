// hvq fleet init | list | show | export | verify | pull: the central store's side.
//
// list reads the host names with one LIST and each host's catalog with one GET, and shows
// what `list` shows of a local store, with the host. show, export, verify and pull read one
// container from the bucket, in ranges, into a private temporary store folder, checking it
// against its SHA-256 on the way (the catalog's, or, for a container newer than the
// catalog, the one its own metadata names), and then run the local command on that folder,
// so a remote object is decoded exactly as a local one. A container that does not match
// is reported and used only with --force-damaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "cli/audit.h"
#include "cli/commands/commands.h"
#include "cli/commands/fleet.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"
#include "cli/time_spec.h"
#include "fleet/digest.h"
#include "fleet/push.h"

namespace hvq {
namespace {

using hv::fleet::CatalogEntry;
using json = nlohmann::ordered_json;

constexpr uint64_t kFiletimeOfUnixEpoch = 116444736000000000ull;

// What a catalog entry's listing fields say, as a stored object (for the filters and the
// text line of a listing).
StoredObject ObjectOfEntry(const CatalogEntry& e) {
  StoredObject o;
  const json& f = e.fields;
  o.id = std::stoull(e.id, nullptr, 16);
  o.size = f.value("size", uint64_t{0});
  o.name = f.contains("name_bytes") && f["name_bytes"].is_string()
               ? hv::fleet::FromBase64(f["name_bytes"].get<std::string>())
               : f.value("name", "");
  if (f.contains("stored") && f["stored"].is_string()) {
    if (auto t = ParseTimeSpec(f["stored"].get<std::string>(), 0))
      o.stored = static_cast<uint64_t>(*t) * 10000000ull + kFiletimeOfUnixEpoch;
  }
  if (f.contains("reason") && f["reason"].is_string()) {
    o.info = InfoFields();
    o.info->reason = f["reason"].get<std::string>();
  }
  if (f.contains("sha256") && f["sha256"].is_string()) {
    std::string bytes = hv::fleet::FromHex(f["sha256"].get<std::string>());
    if (bytes.size() == 32) {
      Sha256 d;
      std::copy(bytes.begin(), bytes.end(), d.begin());
      o.sha256 = d;
    }
  }
  o.streams.resize(f.value("streams", size_t{0}));
  return o;
}

struct FleetRow {
  std::string host;
  CatalogEntry entry;
  StoredObject object;
  std::string stored;  // its store time as the listing gives it (ISO 8601 sorts as text)
};

// The catalogs of hosts (every host under the prefix when hosts is empty), read several at
// a time. Failures are reported; the hosts read are listed.
std::vector<FleetRow> ReadCatalogs(hv::fleet::ObjectStore& store, const FleetTarget& target,
                                   std::vector<std::string> hosts, Reporter& r) {
  if (hosts.empty()) {
    hv::fleet::Status s = hv::fleet::ListHosts(store, target.prefix, &hosts);
    if (!s.ok()) {
      r.Fail("list the hosts of", *target.config.bucket, DescribeStoreError(s), ERR_FAILED);
      return {};
    }
  }
  std::vector<std::vector<FleetRow>> per_host(hosts.size());
  std::mutex mu;
  std::atomic<size_t> next{0};
  RunOnThreads(static_cast<unsigned>(std::clamp<size_t>(hosts.size(), 1, 8)), [&] {
    for (size_t k; (k = next.fetch_add(1)) < hosts.size();) {
      hv::fleet::Catalog c;
      std::string error;
      hv::fleet::Status s = hv::fleet::ReadCatalog(store, target.prefix, hosts[k], &c, &error);
      std::lock_guard<std::mutex> lock(mu);
      if (!s.ok()) {
        // A host that has pushed no catalog yet (only an audit log) has nothing to list.
        if (!s.error->NotFound())
          r.Fail("read the catalog of", hosts[k], DescribeStoreError(s), ERR_FAILED);
        continue;
      }
      for (CatalogEntry& e : c.objects) {
        if (e.id.size() != 16 || !NormalizePrefix(e.id)) continue;
        FleetRow row{hosts[k], std::move(e), {}, {}};
        row.object = ObjectOfEntry(row.entry);
        row.stored = row.entry.fields.value("stored", "");
        per_host[k].push_back(std::move(row));
      }
    }
  });
  std::vector<FleetRow> rows;
  for (auto& v : per_host)
    for (FleetRow& row : v) rows.push_back(std::move(row));
  return rows;
}

// Splits HOST/ID; false when it is not of that form.
bool SplitHostId(const std::string& text, std::string* host, std::string* id) {
  size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  *host = text.substr(0, slash);
  *id = text.substr(slash + 1);
  return true;
}

}  // namespace

void RunFleetInit(const FleetTarget& target, Reporter& r) {
  std::string error;
  std::unique_ptr<hv::fleet::ObjectStore> store = OpenCentralStore(target, &error);
  const std::string bucket = *target.config.bucket;
  if (!store) {
    r.Fail("open the central store", bucket, error, ERR_BAD_PROPERTY_VALUE);
    return;
  }
  bool already = false;
  hv::fleet::Status s = store->CreateBucket(/*object_lock=*/true, &already);
  if (!s.ok()) {
    r.Fail("create the bucket", bucket,
           "the store cannot make a bucket with Object Lock: " + DescribeStoreError(s),
           ERR_NOT_SUPPORTED);
    return;
  }
  bool locked = false;
  s = store->ObjectLockEnabled(&locked);
  if (!s.ok()) {
    r.Fail("read the Object Lock setting of", bucket, DescribeStoreError(s), ERR_FAILED);
    return;
  }
  if (!locked) {
    r.Fail("use", bucket,
           "the bucket exists without Object Lock: pushed objects cannot be kept from deletion "
           "(make a new bucket with hvq fleet init)",
           ERR_NOT_SUPPORTED);
    return;
  }
  PrintLine(std::string(already ? "bucket " + bucket + " exists" : "created bucket " + bucket) +
            " with Object Lock");
}

void RunFleetList(const FleetTarget& target, const FleetListArgs& args, Reporter& r) {
  std::string error;
  std::unique_ptr<hv::fleet::ObjectStore> store = OpenCentralStore(target, &error);
  if (!store) {
    r.Fail("open the central store", *target.config.bucket, error, ERR_BAD_PROPERTY_VALUE);
    return;
  }
  std::vector<FleetRow> rows = ReadCatalogs(*store, target, args.hosts, r);
  // Identifiers (or HOST/ID) narrow the list down; each must name something.
  std::vector<std::string> ids = args.select.ids;
  if (!args.select.ids_from.empty()) {
    std::vector<std::string> more;
    if (!ReadList(args.select.ids_from, args.select.null, &more, &error)) {
      r.Fail("read", args.select.ids_from, error, ERR_READ_FAILED);
      return;
    }
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::vector<bool> named(rows.size(), ids.empty());
  for (const std::string& text : ids) {
    std::string host, id = text;
    if (text.find('/') != std::string::npos && !SplitHostId(text, &host, &id)) id.clear();
    std::optional<std::string> prefix = NormalizePrefix(id);
    bool any = false;
    for (size_t i = 0; prefix && i < rows.size(); ++i) {
      if ((host.empty() || rows[i].host == host) && rows[i].entry.id.rfind(*prefix, 0) == 0)
        named[i] = any = true;
    }
    if (!any)
      r.Fail("list", text, "no object of the fleet has this identifier", ERR_OBJECT_NOT_FOUND);
  }
  std::vector<FleetRow*> shown;
  for (size_t i = 0; i < rows.size(); ++i) {
    FleetRow& row = rows[i];
    if (!named[i] || (row.entry.deleted && !args.deleted) || !args.filter.Matches(row.object))
      continue;
    shown.push_back(&row);
  }
  const bool by_name = args.sort == "name", by_size = args.sort == "size",
             by_reason = args.sort == "reason";
  auto key = [&](const FleetRow* a, const FleetRow* b) {
    const StoredObject &x = a->object, &y = b->object;
    if (by_name && x.name != y.name) return x.name < y.name;
    if (by_size && x.size != y.size) return x.size < y.size;
    if (by_reason) {
      static const std::string kNone;
      const std::string& rx = x.info ? x.info->reason : kNone;
      const std::string& ry = y.info ? y.info->reason : kNone;
      if (rx != ry) return rx < ry;
    }
    if (a->stored != b->stored) return a->stored < b->stored;
    return a->host != b->host ? a->host < b->host : a->entry.id < b->entry.id;
  };
  std::sort(shown.begin(), shown.end(), key);
  if (args.reverse) std::reverse(shown.begin(), shown.end());
  if (args.json) {
    json array = json::array();
    for (FleetRow* row : shown) {
      json j = std::move(row->entry.fields);
      j["host"] = row->host;
      if (row->entry.deleted) j["deleted"] = true;
      array.push_back(std::move(j));
    }
    PrintLine(DumpJson(array));
    return;
  }
  for (const FleetRow* row : shown) {
    PrintLine(SafeText(row->host) + "/" + ListLine(row->object, args.long_format) +
              (row->entry.deleted ? "  (deleted on its host)" : ""));
  }
}

namespace {

// A private temporary store folder, removed with what it holds.
struct TempStore {
  std::string folder;
  ~TempStore() {
    if (!folder.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
};

// Reads the container of entry from the bucket into folder/ID.zrq in ranges, hashing it.
// *sha256_hex: what it hashed to. False with *cause when it could not be read.
bool Fetch(hv::fleet::ObjectStore& store, const std::string& key, uint64_t size,
           const std::string& path, std::string* sha256_hex, std::string* cause) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *cause = path + ": " + std::strerror(errno);
    return false;
  }
  hv::fleet::Digest sha(hv::fleet::Digest::Kind::kSha256);
  bool written = true;
  constexpr uint64_t kRange = 8ull << 20;
  uint64_t at = 0;
  do {
    const uint64_t length = std::min(kRange, size - at);
    uint64_t got = 0;
    hv::fleet::Status s =
        store.Get(key, at, size == 0 ? UINT64_MAX : length, [&](const char* data, size_t n) {
          sha.Add(data, n);
          got += n;
          for (size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, data + done, n - done);
            if (w <= 0) {
              written = false;
              return false;
            }
            done += static_cast<size_t>(w);
          }
          return true;
        });
    if (!s.ok() && !(size == 0 && s.error->http_status == 416)) {
      *cause = written ? DescribeStoreError(s) : path + ": cannot be written";
      ::close(fd);
      return false;
    }
    if (got == 0) break;  // the object is shorter than its entry says: the digest tells
    at += got;
  } while (at < size);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    *cause = path + ": cannot be written";
    return false;
  }
  *sha256_hex = hv::fleet::Hex(sha.Finish());
  return true;
}

}  // namespace

void RunFleetObject(const FleetTarget& target, const GlobalOptions& global,
                    const FleetObjectArgs& args,
                    const std::function<std::unique_ptr<Session>()>& open_local, Reporter& r) {
  std::string host, id_text, error;
  if (!SplitHostId(args.object, &host, &id_text) || !NormalizePrefix(id_text)) {
    r.Fail(args.what, args.object, "not HOST/ID", ERR_INVALID_PARAMETER);
    return;
  }
  std::unique_ptr<hv::fleet::ObjectStore> store = OpenCentralStore(target, &error);
  if (!store) {
    r.Fail("open the central store", *target.config.bucket, error, ERR_BAD_PROPERTY_VALUE);
    return;
  }
  hv::fleet::Catalog catalog;
  hv::fleet::Status s = hv::fleet::ReadCatalog(*store, target.prefix, host, &catalog, &error);
  if (!s.ok()) {
    r.Fail(args.what, args.object,
           s.error->NotFound() ? "no host of this name has pushed" : DescribeStoreError(s),
           s.error->NotFound() ? ERR_OBJECT_NOT_FOUND : ERR_FAILED);
    return;
  }
  const std::string prefix = *NormalizePrefix(id_text);
  const CatalogEntry* entry = nullptr;
  size_t matches = 0;
  for (const CatalogEntry& e : catalog.objects) {
    if (e.id.rfind(prefix, 0) == 0) entry = &e, ++matches;
  }
  if (matches != 1) {
    r.Fail(args.what, args.object,
           matches == 0 ? "the host's catalog has no object of this identifier"
                        : "the identifier is ambiguous: give more of its digits",
           ERR_OBJECT_NOT_FOUND);
    return;
  }
  const std::string name = host + "/" + entry->id;
  // The digest to hold the bytes against: the catalog's for the version it names, else
  // (the bucket holds a newer form, pushed after the catalog was written) its own.
  hv::fleet::ObjectInfo head;
  s = store->Head(entry->key, &head);
  if (!s.ok()) {
    r.Fail(args.what, name, DescribeStoreError(s),
           s.error->NotFound() ? ERR_OBJECT_NOT_FOUND : ERR_FAILED);
    return;
  }
  std::string expected = entry->container_sha256;
  std::string against = "the catalog's SHA-256";
  if (head.etag != entry->etag ||
      (!entry->version_id.empty() && head.version_id != entry->version_id)) {
    auto m = head.metadata.find("container-sha256");
    expected = m == head.metadata.end() ? "" : m->second;
    against = "the SHA-256 in its metadata (it is newer than the host's catalog)";
  }
  TempStore temp;
  {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/hvq-fleet-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      r.Fail(args.what, name,
             "cannot make a temporary folder: " + std::string(std::strerror(errno)), ERR_FAILED);
      return;
    }
    temp.folder = pattern;
  }
  const std::string file = temp.folder + "/" + entry->id + ".zrq";
  std::string got;
  if (!Fetch(*store, entry->key, head.size, file, &got, &error)) {
    r.Fail(args.what, name, error, ERR_READ_FAILED);
    return;
  }
  const bool damaged = expected.empty() || got != expected;
  const std::string damage =
      expected.empty() ? "the container in the bucket has no SHA-256 to be checked against"
                       : "the container in the bucket does not match " + against;
  if (damaged && args.what == "verify") {
    if (args.json) {
      PrintLine(DumpJson(json{
          {"objects",
           json::array(
               {json{{"id", entry->id}, {"host", host}, {"state", "damaged"}, {"cause", damage}}})},
          {"ok", 0},
          {"damaged", 1}}));
    } else {
      PrintLine(name + "  damaged: " + damage);
    }
    r.MarkFailed();
    return;
  }
  if (damaged && !args.force_damaged) {
    r.Fail(args.what, name,
           damage + " ('hvq fleet verify " + name + "'; --force-damaged uses it all the same)",
           ERR_CORRUPTED);
    return;
  }
  if (damaged) r.Note("warning: " + name + ": " + damage);

  GlobalOptions options;
  options.store = temp.folder;
  options.streams = global.streams;
  options.trace = global.trace;
  options.create = false;
  options.audit = false;
  options.audit_to_system = false;
  uint64_t id = std::stoull(entry->id, nullptr, 16);
  if (args.what == "pull") {
    // Decoded first, as a restore would read it: a container the module cannot read is not
    // taken into the store.
    StoredObject o;
    {
      std::unique_ptr<Session> remote = Session::Open(options, r);
      if (!remote) return;
      std::string cause;
      if (tERROR e = ReadObjectQuietly(*remote, id, &o, /*full=*/true, &cause); HV_FAILED(e)) {
        r.Fail("pull", name, cause, e);
        return;
      }
      if (o.values_intact == false && !args.force_damaged) {
        r.Fail("pull", name, kValuesDamaged, ERR_CORRUPTED);
        return;
      }
    }
    std::unique_ptr<Session> local = open_local();
    if (!local) return;
    const std::string target_path = local->ObjectPath(id);
    // Linked under its name only when that name is free: an object of the store is never
    // replaced, and the store never sees a part of the file.
    const std::string staged = local->folder() + "/.pull-" + entry->id + ".tmp";
    std::error_code ec;
    std::filesystem::copy_file(file, staged, std::filesystem::copy_options::overwrite_existing, ec);
    int fd = ec ? -1 : ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      ::unlink(staged.c_str());
      r.Fail("pull", name, "cannot write " + staged, ERR_FAILED);
      return;
    }
    ::close(fd);
    if (::link(staged.c_str(), target_path.c_str()) != 0) {
      int err = errno;
      ::unlink(staged.c_str());
      r.Fail("pull", name,
             err == EEXIST ? "the local store has an object of this identifier already"
                           : std::string(std::strerror(err)),
             err == EEXIST ? ERR_ALREADY_EXISTS : CodeFromErrno(err));
      return;
    }
    ::unlink(staged.c_str());
    AuditEvent event = ObjectEvent("pull", id, &o);
    event.target = "s3://" + *target.config.bucket + "/" + entry->key;
    local->Audit(event, r);
    local->SyncAudit(r);
    PrintResult(r, "pulled", id, o.name);
    return;
  }
  std::unique_ptr<Session> remote = Session::Open(options, r);
  if (!remote) return;
  SelectionArgs select;
  select.ids = {entry->id};
  if (args.what == "show") {
    ShowArgs show;
    show.select = select;
    show.json = args.json;
    RunShow(*remote, show, r);
  } else if (args.what == "export") {
    ExportArgs exp;
    exp.select = select;
    exp.output = args.output;
    exp.overwrite = args.overwrite;
    exp.force_damaged = args.force_damaged;
    exp.stream = args.stream;
    RunExport(*remote, exp, r);
  } else {
    VerifyArgs verify;
    verify.select = select;
    verify.json = args.json;
    RunVerify(*remote, verify, r);
  }
}

}  // namespace hvq
