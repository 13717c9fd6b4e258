// Writes of the spool that fail part way, through a stand-in file layer
// under SQLite: a sync of the write-ahead log that fails after its frames
// were written, a write of the log that fails. The sender must then answer
// what readers will find: stored only when the row is there, not stored
// only when it is not, and the error names a file and the cause.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/platform/sqlite_files.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace {

// What the stand-in layer does to the next call of its kind on a log file.
enum class Fault { None, SyncFailsAfterWriting, WriteFails };

Fault g_fault = Fault::None;
bool g_injected = false;
sqlite3_vfs* g_real = nullptr;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool is_log;
  const char* path;  // valid until the file is closed
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }
bool is_log(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->is_log; }

// Taken once: the fault is used up by its first hit, which is logged the
// way SQLite's own file layer logs a failed system call.
bool take(Fault kind, sqlite3_file* f, const char* call) {
  if (g_fault != kind || !is_log(f)) return false;
  g_fault = Fault::None;
  g_injected = true;
  sqlite3_log(SQLITE_IOERR, "os_unix.c:%d: (%d) %s(%s) - %s", 0, EIO, call,
              reinterpret_cast<ShimFile*>(f)->path, "Input/output error");
  return true;
}

const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_of(f)->pMethods; }

sqlite3_io_methods g_methods = {
    3,
    [](sqlite3_file* f) {
      const int rc = real_methods(f)->xClose(real_of(f));
      sqlite3_free(real_of(f));
      return rc;
    },
    [](sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
      return real_methods(f)->xRead(real_of(f), buf, n, off);
    },
    [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
      if (take(Fault::WriteFails, f, "write")) return SQLITE_IOERR_WRITE;
      return real_methods(f)->xWrite(real_of(f), buf, n, off);
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      return real_methods(f)->xTruncate(real_of(f), size);
    },
    [](sqlite3_file* f, int flags) {
      const int rc = real_methods(f)->xSync(real_of(f), flags);
      if (rc == SQLITE_OK && take(Fault::SyncFailsAfterWriting, f, "fsync"))
        return SQLITE_IOERR_FSYNC;
      return rc;
    },
    [](sqlite3_file* f, sqlite3_int64* size) {
      return real_methods(f)->xFileSize(real_of(f), size);
    },
    [](sqlite3_file* f, int lock) { return real_methods(f)->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_methods(f)->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) {
      return real_methods(f)->xFileControl(real_of(f), op, arg);
    },
    [](sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real_methods(f)->xShmMap(real_of(f), page, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
      return real_methods(f)->xShmLock(real_of(f), offset, n, flags);
    },
    [](sqlite3_file* f) { real_methods(f)->xShmBarrier(real_of(f)); },
    [](sqlite3_file* f, int del) { return real_methods(f)->xShmUnmap(real_of(f), del); },
    [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
      return real_methods(f)->xFetch(real_of(f), off, n, out);
    },
    [](sqlite3_file* f, sqlite3_int64 off, void* p) {
      return real_methods(f)->xUnfetch(real_of(f), off, p);
    },
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->base.pMethods = nullptr;
  shim->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
  if (shim->real == nullptr) return SQLITE_NOMEM;
  std::memset(shim->real, 0, g_real->szOsFile);
  const int rc = g_real->xOpen(g_real, name, shim->real, flags, out_flags);
  if (rc != SQLITE_OK || shim->real->pMethods == nullptr) {
    if (shim->real->pMethods != nullptr) shim->real->pMethods->xClose(shim->real);
    sqlite3_free(shim->real);
    return rc;
  }
  shim->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  shim->path = name;
  shim->base.pMethods = &g_methods;
  return rc;
}

// The connection's errno, as the real layer would report the injected
// failure: an I/O error.
int shim_last_error(sqlite3_vfs*, int n, char* buf) {
  if (g_injected) return EIO;
  return g_real->xGetLastError(g_real, n, buf);
}

sqlite3_vfs g_shim;

class SpoolWriteFaultTest : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    // Guarded open first, on the real layer; the stand-in goes on top.
    common::sqlite_files::prepare_library();
    g_real = sqlite3_vfs_find(nullptr);
    ASSERT_NE(g_real, nullptr);
    g_shim = *g_real;
    g_shim.szOsFile = sizeof(ShimFile);
    g_shim.zName = "kiv-write-fault";
    g_shim.pNext = nullptr;
    g_shim.xOpen = &shim_open;
    g_shim.xGetLastError = &shim_last_error;
    ASSERT_EQ(sqlite3_vfs_register(&g_shim, 1), SQLITE_OK);
    g_fault = Fault::None;
    g_injected = false;
  }
  void TearDown() override {
    g_fault = Fault::None;
    sqlite3_vfs_unregister(&g_shim);
  }

  fs::path kdir() { return common::kivery::kivery_dir(); }

  std::vector<std::string> bodies() {
    auto rows = common::spool::peek_all("alice", kdir());
    EXPECT_TRUE(rows.ok()) << rows.error();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& row : *rows) out.push_back(row.body);
    }
    return out;
  }
};

TEST_F(SpoolWriteFaultTest, TheSenderAnswersWhatReadersWillFind) {
  struct Case {
    const char* name;
    Fault fault;
    // With no other connection open, the next opener rebuilds the log's
    // index from frames whose sync failed: the row is there.
    bool stored;
  };
  const Case cases[] = {
      {"the log's sync fails after its frames were written", Fault::SyncFailsAfterWriting, true},
      {"a write of the log fails", Fault::WriteFails, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string("faulted: ") + c.name;
    const std::vector<std::string> before = bodies();
    g_injected = false;
    g_fault = c.fault;
    const auto st = common::spool::spool_message("alice", "bob", body, kdir());
    g_fault = Fault::None;
    ASSERT_TRUE(g_injected) << "the fault was never met";
    g_injected = false;
    std::vector<std::string> after = bodies();
    const bool stored = after.size() == before.size() + 1 && after.back() == body;
    EXPECT_EQ(st.ok(), stored) << (st.ok() ? "said stored" : st.error());
    EXPECT_EQ(stored, c.stored);
    if (!st.ok()) {
      EXPECT_FALSE(st.error_value().is_unsure()) << st.error();
      EXPECT_EQ(after, before);
      EXPECT_NE(st.error().find("spool.db-wal"), std::string::npos) << st.error();
      EXPECT_NE(st.error().find("Input/output error"), std::string::npos) << st.error();
      EXPECT_EQ(st.error().find('\n'), std::string::npos) << st.error();
    }
    // The spool takes the next message as before.
    ASSERT_TRUE(common::spool::spool_message("alice", "bob", "next", kdir()).ok());
    EXPECT_EQ(bodies().back(), "next");
  }
}

}  // namespace
