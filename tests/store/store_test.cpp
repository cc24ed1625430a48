// The unit store on real SQLite files: what it refuses to open and why,
// rows made from the very lines RecordJsonLine writes, the double-flash
// question, the history's filters, and writers in several threads and
// processes on one file. Then on a real PostgreSQL server that each test
// starts: stations sharing it, the server away for part of a shift, and the
// logins it refuses.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "station/download_record.h"
#include "store/unit_store.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr char kImageA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kImageB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A folder of its own under the test temp folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string tmpl = ::testing::TempDir() + "unit_store_XXXXXX";
        if (char* made = mkdtemp(tmpl.data())) {
            m_path = made;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    std::string File(const std::string& name) const { return (m_path / name).string(); }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// A station's record of one run, as the station writes it.
struct Attempt {
    unsigned run;
    const char* station;
    const char* unit;
    const char* sha256;
    const char* end;
    const char* boot;  // "" for no boot check
    int minute;        // started at 2026-12-07T09:00 plus this many minutes
};

std::string RecordLine(const Attempt& run) {
    DownloadRecord record;
    record.port = "/dev/ttyUSB" + std::to_string(run.run % 4);
    record.kind = "usb";
    record.vid = 0x0403;
    record.pid = 0x6001;
    record.serial = "A5028" + std::to_string(run.run);
    record.slot = run.run % 4 + 1;
    record.run = run.run;
    record.station = run.station;
    record.unit = run.unit;
    record.end = run.end;
    record.boot = run.boot;
    record.bootText = *run.boot != '\0' ? "Linux version 5.4" : "";
    record.ok = record.end == "completed" && record.boot != "boot-failed";
    record.message = "done";
    record.blocks = 3;
    record.image = std::string(run.sha256[0] == 'a' ? "images/v1.ssu" : "images/v2.ssu");
    record.imageBytes = 3000;
    record.imageSha256 = run.sha256;
    record.started = system_clock::time_point{milliseconds{1796634000000LL + run.minute * 60000LL + 123}};
    record.ended = record.started + seconds{40};
    record.console = "boot\r\n";
    return RecordJsonLine(record);
}

std::unique_ptr<UnitStore> StoreWith(const std::string& path, const std::vector<Attempt>& runs) {
    std::string reason;
    std::unique_ptr<UnitStore> pStore = UnitStoreOpen(path, reason);
    EXPECT_TRUE(pStore) << reason;
    for (const Attempt& run : runs) {
        if (pStore) {
            EXPECT_TRUE(pStore->Add(RecordLine(run), reason)) << reason;
        }
    }
    return pStore;
}

// Runs fn in a child process, as the user nobody when this one is root (so
// that file modes hold), and gives back the text it returned.
std::string InChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const passwd* pNobody = getpwnam("nobody");
        if (geteuid() == 0 && (pNobody == nullptr || setgid(pNobody->pw_gid) != 0 || setuid(pNobody->pw_uid) != 0)) {
            _exit(3);
        }
        const std::string text = fn();
        const ssize_t written = write(fds[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

// A second connection to a store's file, as another program would hold it.
struct OtherConnection {
    explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &pDb); }
    ~OtherConnection() { sqlite3_close(pDb); }
    bool Execute(const char* pSql) { return sqlite3_exec(pDb, pSql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* pDb = nullptr;
};

TEST(UnitStore, RefusesAStoreItCannotUseAndSaysWhy) {
    struct Case {
        const char* name;
        // Prepares the folder; gives the path to open.
        std::function<std::string(TempFolder&, std::unique_ptr<OtherConnection>&)> prepare;
        bool bUnprivileged;  // opened by an unprivileged user, so that modes hold
        std::string reason;  // a part of the reason; {folder} stands for the folder's path
    };
    const Case cases[] = {
        {"ReadOnlyFile",
         [](TempFolder& folder, auto&) {
             StoreWith(folder.File("units.db"), {});
             fs::permissions(folder.Path(), fs::perms::all);
             fs::permissions(folder.File("units.db"), fs::perms::owner_read | fs::perms::group_read |
                                                          fs::perms::others_read);
             return folder.File("units.db");
         },
         true, "the file is read-only (Permission denied)"},
        {"ReadOnlyFolder",
         [](TempFolder& folder, auto&) {
             fs::permissions(folder.Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
             return folder.File("units.db");
         },
         true, "its folder {folder} is read-only (Permission denied)"},
        {"LockedByAnotherWriter",
         [](TempFolder& folder, std::unique_ptr<OtherConnection>& pOther) {
             StoreWith(folder.File("units.db"), {});
             pOther = std::make_unique<OtherConnection>(folder.File("units.db"));
             EXPECT_TRUE(pOther->Execute("BEGIN EXCLUSIVE"));
             return folder.File("units.db");
         },
         false, kUnitStoreLocked},
        {"TextFile",
         [](TempFolder& folder, auto&) {
             std::ofstream(folder.File("units.db")) << "SN-0042 flashed\n";
             return folder.File("units.db");
         },
         false, "not a unit store: the file is not an SQLite database"},
        {"AnotherProgramsDatabase",
         [](TempFolder& folder, auto&) {
             OtherConnection(folder.File("units.db")).Execute("CREATE TABLE songs (title TEXT)");
             return folder.File("units.db");
         },
         false, "not a unit store: an SQLite database of another program"},
        {"NewerSchema",
         [](TempFolder& folder, auto&) {
             StoreWith(folder.File("units.db"), {});
             OtherConnection(folder.File("units.db")).Execute("PRAGMA user_version = 7");
             return folder.File("units.db");
         },
         false, "written by a newer version of kelvora-upgrader (schema 7, this one knows 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::unique_ptr<OtherConnection> pOther;
        const std::string path = c.prepare(folder, pOther);
        const auto open = [&path] {
            std::string reason;
            return UnitStoreOpen(path, reason) ? std::string("opened") : reason;
        };
        const std::string reason = c.bUnprivileged ? InChild(open) : open();
        std::string expected = c.reason;
        if (const std::size_t at = expected.find("{folder}"); at != std::string::npos) {
            expected.replace(at, 8, folder.Path().string());
        }
        EXPECT_NE(reason.find(expected), std::string::npos) << reason;
    }
}

TEST(UnitStore, CreatesItsFolderAndTakesTheDefaultPlaceFromTheEnvironment) {
    TempFolder folder;
    std::string reason;
    EXPECT_TRUE(UnitStoreOpen(folder.File("a/b/units.db"), reason)) << reason;
    EXPECT_TRUE(fs::is_regular_file(folder.File("a/b/units.db")));
    setenv("XDG_STATE_HOME", folder.Path().c_str(), 1);
    EXPECT_EQ(UnitStoreDefaultPath(), folder.File("kelvora/units.db"));
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/tech", 1);
    EXPECT_EQ(UnitStoreDefaultPath(), "/home/tech/.local/state/kelvora/units.db");
    // Reading opens nothing new.
    EXPECT_FALSE(UnitStoreOpenToRead(folder.File("none.db"), reason));
    EXPECT_EQ(reason, kUnitStoreMissing);
    EXPECT_FALSE(fs::exists(folder.File("none.db")));
}

TEST(UnitStore, KeepsEveryKeyOfTheRecordOnceHoweverOftenItIsAdded) {
    TempFolder folder;
    std::unique_ptr<UnitStore> pStore = StoreWith(folder.File("units.db"), {});
    ASSERT_TRUE(pStore);
    const std::string line = RecordLine({7, "bench-a", "SN-0042", kImageA, "completed", "verified", 0});
    const std::string bare = line.substr(0, line.size() - 1);
    std::string reason;
    EXPECT_EQ(pStore->Insert(line, reason), UnitStore::AddResult::Added) << reason;
    EXPECT_EQ(pStore->Insert(bare, reason), UnitStore::AddResult::AlreadyThere) << reason;
    EXPECT_EQ(pStore->Insert("garbage", reason), UnitStore::AddResult::NotRecord);
    EXPECT_EQ(reason, "not JSON");
    EXPECT_EQ(pStore->Insert(R"({"port":"x","ok":true})", reason), UnitStore::AddResult::NotRecord);
    EXPECT_EQ(reason, "not a record: no \"end\"");

    std::vector<AttemptRow> rows;
    ASSERT_TRUE(pStore->History({}, rows, reason)) << reason;
    ASSERT_EQ(rows.size(), 1u);
    const AttemptRow& row = rows.front();
    std::string id;
    ASSERT_TRUE(BytesSha256(std::span(reinterpret_cast<const unsigned char*>(bare.data()), bare.size()), id, reason));
    EXPECT_EQ(row.attempt, id);
    EXPECT_EQ(row.line, bare);
    EXPECT_EQ(std::tie(row.station, row.slot, row.run, row.port, row.kind, row.serial, row.unit),
              std::make_tuple(std::string("bench-a"), 4u, 7u, std::string("/dev/ttyUSB3"), std::string("usb"),
                              std::string("A50287"), std::string("SN-0042")));
    EXPECT_EQ(row.vid, 0x0403);
    EXPECT_EQ(row.pid, 0x6001);
    EXPECT_EQ(std::tie(row.image, row.imageBytes, row.imageSha256, row.end, row.ok, row.boot, row.bootText),
              std::make_tuple(std::string("images/v1.ssu"), std::uint64_t{3000}, std::string(kImageA),
                              std::string("completed"), true, std::string("verified"),
                              std::string("Linux version 5.4")));
    EXPECT_EQ(std::tie(row.blocks, row.started, row.ended, row.message),
              std::make_tuple(3u, std::string("2026-12-07T09:00:00.123Z"), std::string("2026-12-07T09:00:40.123Z"),
                              std::string("done")));
}

TEST(UnitStore, AUnitCompletedWithAnImageAtAnyStationIsFoundUnlessItsBootFailed) {
    TempFolder folder;
    std::unique_ptr<UnitStore> pStore = StoreWith(
        folder.File("units.db"), {
                                     {1, "bench-a", "SN-1", kImageA, "completed", "verified", 0},
                                     {2, "bench-b", "SN-1", kImageA, "completed", "boot-failed", 5},
                                     {3, "bench-b", "SN-2", kImageA, "completed", "boot-failed", 6},
                                     {4, "bench-b", "SN-3", kImageA, "error-2", "", 7},
                                     {5, "bench-c", "SN-3", kImageB, "completed", "", 8},
                                 });
    ASSERT_TRUE(pStore);
    struct Case {
        const char* unit;
        const char* sha256;
        bool bFound;
        const char* station;  // of the prior attempt
        unsigned run;
    };
    const Case cases[] = {
        {"SN-1", kImageA, true, "bench-a", 1},  // the later failed boot does not hide it
        {"SN-1", kImageB, false, "", 0},        // another image: flashed
        {"SN-2", kImageA, false, "", 0},        // completed, but its boot failed
        {"SN-3", kImageA, false, "", 0},        // ended in an error
        {"SN-3", kImageB, true, "bench-c", 5},
        {"SN-9", kImageA, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + c.sha256[0]);
        PriorAttempt prior;
        bool bFound = true;
        std::string reason;
        ASSERT_TRUE(pStore->CompletedBefore(c.unit, c.sha256, prior, bFound, reason)) << reason;
        EXPECT_EQ(bFound, c.bFound);
        if (bFound) {
            EXPECT_EQ(std::tie(prior.station, prior.run), std::make_tuple(std::string(c.station), c.run));
            EXPECT_EQ(prior.attempt.size(), 64u);
        }
    }
    ImageId image;
    bool bFound = false;
    std::string reason;
    ASSERT_TRUE(pStore->LastImageOf("SN-3", image, bFound, reason)) << reason;
    EXPECT_TRUE(bFound);
    EXPECT_EQ(std::tie(image.name, image.sha256), std::make_tuple(std::string("images/v2.ssu"), std::string(kImageB)));
    ASSERT_TRUE(pStore->LastImageOf("SN-2", image, bFound, reason)) << reason;
    EXPECT_FALSE(bFound);
}

const std::vector<Attempt> kShift = {
    {1, "bench-a", "SN-1", kImageA, "completed", "verified", 0},
    {2, "bench-a", "SN-2", kImageA, "error-2", "", 30},
    {3, "bench-b", "SN-2", kImageB, "completed", "verified", 24 * 60},
    {4, "bench-b", "SN-3", kImageB, "completed", "boot-failed", 24 * 60 + 90},
    {5, "bench-a", "SN-1", kImageB, "completed", "verified", 2 * 24 * 60},
};

TEST(UnitStore, HistoryFiltersAndPutsTheNewestFirst) {
    TempFolder folder;
    // Added out of order, as an import of older files would.
    std::vector<Attempt> runs(kShift.rbegin(), kShift.rend());
    std::unique_ptr<UnitStore> pStore = StoreWith(folder.File("units.db"), runs);
    ASSERT_TRUE(pStore);
    struct Case {
        const char* name;
        HistoryFilter filter;
        std::vector<unsigned> runs;
    };
    const Case cases[] = {
        {"All", {}, {5, 4, 3, 2, 1}},
        {"Unit", {.unit = "SN-2"}, {3, 2}},
        {"ImageSha", {.imageSha256 = kImageB}, {5, 4, 3}},
        {"ImagePath", {.imagePath = "images/v1.ssu"}, {2, 1}},
        {"Station", {.station = "bench-a"}, {5, 2, 1}},
        {"SinceDate", {.since = "2026-12-08"}, {5, 4, 3}},
        {"SinceDateTime", {.since = "2026-12-08T10:30"}, {5, 4}},
        {"SinceWithSecondsAndZ", {.since = "2026-12-07 09:30:00.123Z"}, {5, 4, 3, 2}},
        {"End", {.end = "completed"}, {5, 4, 3, 1}},
        {"Together", {.station = "bench-b", .end = "completed"}, {4, 3}},
        {"Limit", {.limit = 2}, {5, 4}},
        {"NoneMatch", {.unit = "SN-9"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttemptRow> rows;
        std::string reason;
        ASSERT_TRUE(pStore->History(c.filter, rows, reason)) << reason;
        std::vector<unsigned> got;
        for (const AttemptRow& row : rows) {
            got.push_back(row.run);
        }
        EXPECT_EQ(got, c.runs);
    }
    std::vector<AttemptRow> rows;
    std::string reason;
    EXPECT_FALSE(pStore->History({.since = "2026-13-01"}, rows, reason));
    EXPECT_NE(reason.find("'2026-13-01' is not a date"), std::string::npos) << reason;
}

TEST(UnitStore, UnitsAreDescribedByAllTheirAttempts) {
    TempFolder folder;
    std::unique_ptr<UnitStore> pStore = StoreWith(folder.File("units.db"), kShift);
    ASSERT_TRUE(pStore);
    std::vector<UnitRow> rows;
    std::string reason;
    ASSERT_TRUE(pStore->Units({}, rows, reason)) << reason;
    ASSERT_EQ(rows.size(), 3u);
    // The unit seen last first.
    EXPECT_EQ(rows[0].unit, "SN-1");
    EXPECT_EQ(std::tie(rows[0].firstSeen, rows[0].attempts, rows[0].latestImage.sha256, rows[0].latestBoot),
              std::make_tuple(std::string("2026-12-07T09:00:00.123Z"), std::size_t{2}, std::string(kImageB),
                              std::string("verified")));
    // SN-3's only attempt failed its boot: it has no completed image.
    EXPECT_EQ(rows[1].unit, "SN-3");
    EXPECT_EQ(std::tie(rows[1].latestEnd, rows[1].latestBoot, rows[1].completedImage.sha256),
              std::make_tuple(std::string("completed"), std::string("boot-failed"), std::string()));
    EXPECT_EQ(rows[2].unit, "SN-2");
    EXPECT_EQ(std::tie(rows[2].completedImage.sha256, rows[2].completedStarted),
              std::make_tuple(std::string(kImageB), std::string("2026-12-08T09:00:00.123Z")));
    // A filter picks the units; each is still described by all its attempts.
    ASSERT_TRUE(pStore->Units({.station = "bench-a", .end = "error-2"}, rows, reason)) << reason;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::tie(rows[0].unit, rows[0].attempts, rows[0].latestEnd),
              std::make_tuple(std::string("SN-2"), std::size_t{2}, std::string("completed")));
}

TEST(UnitStore, WritersInThreadsAndProcessesOnOneFileKeepEveryRow) {
    constexpr unsigned kEach = 40;
    TempFolder folder;
    const std::string path = folder.File("units.db");
    StoreWith(path, {});
    const auto addRuns = [&path](const char* station, UnitStore* pShared) {
        std::string reason;
        std::unique_ptr<UnitStore> pOwn = pShared == nullptr ? UnitStoreOpen(path, reason) : nullptr;
        UnitStore* pStore = pShared == nullptr ? pOwn.get() : pShared;
        unsigned added = 0;
        for (unsigned run = 1; pStore != nullptr && run <= kEach; ++run) {
            added += pStore->Add(RecordLine({run, station, "SN-1", kImageA, "completed", "", 0}), reason) ? 1 : 0;
        }
        return added;
    };
    // Another process first, so that it holds nothing of this one's.
    const pid_t child = fork();
    if (child == 0) {
        _exit(addRuns("process", nullptr) == kEach ? 0 : 1);
    }
    std::string reason;
    std::unique_ptr<UnitStore> pShared = UnitStoreOpen(path, reason);
    ASSERT_TRUE(pShared) << reason;
    unsigned addedA = 0;
    unsigned addedB = 0;
    std::thread a([&] { addedA = addRuns("thread-a", pShared.get()); });
    std::thread b([&] { addedB = addRuns("thread-b", pShared.get()); });
    a.join();
    b.join();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(addedA + addedB, 2 * kEach);
    std::vector<AttemptRow> rows;
    ASSERT_TRUE(pShared->History({}, rows, reason)) << reason;
    std::set<std::string> ids;
    for (const AttemptRow& row : rows) {
        ids.insert(row.attempt);
    }
    EXPECT_EQ(rows.size(), 3 * kEach);
    EXPECT_EQ(ids.size(), 3 * kEach);
}

TEST(UnitStore, AServersUriIsShownWithoutItsPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://kelvora:s3cret@db.example:5432/units", "postgresql://kelvora@db.example:5432/units"},
        {"postgres://db.example/units?password=s3cret&sslmode=require", "postgres://db.example/units?sslmode=require"},
        {"postgresql://line@db.example/units", "postgresql://line@db.example/units"},
        {"/var/lib/kelvora/units.db", "/var/lib/kelvora/units.db"},
    };
    for (const auto& [pWhere, pShown] : cases) {
        EXPECT_EQ(UnitStoreShown(pWhere), pShown);
    }
}

// A PostgreSQL server of this test's own (support/postgres_server.py), its
// stores' spools in a temporary folder. Each test runs in a process of its
// own, so each has a fresh server.
class PostgresStore : public ::testing::Test {
protected:
    // The password postgres_server.py gives the user kelvora.
    static constexpr char kPassword[] = "line-secret-7Q";

    static void SetUpTestSuite() {
        s_pFolder = new TempFolder();
        const std::string command =
            std::string(POSTGRES_SERVER_COMMAND " start ") + s_pFolder->File("server") + " 2>&1";
        FILE* pOut = popen(command.c_str(), "r");
        char buffer[512];
        while (pOut != nullptr && fgets(buffer, sizeof buffer, pOut) != nullptr) {
            s_uri += buffer;
        }
        const int status = pOut == nullptr ? -1 : pclose(pOut);
        while (!s_uri.empty() && s_uri.back() == '\n') {
            s_uri.pop_back();
        }
        s_started = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        setenv("KELVORA_SPOOL_DIR", s_pFolder->File("spools").c_str(), 1);
        setenv("PGPASSWORD", kPassword, 1);
    }

    static void TearDownTestSuite() {
        if (s_started == 0) {
            Server("stop");
        }
        delete s_pFolder;
    }

    void SetUp() override {
        if (s_started == 77) {
            GTEST_SKIP() << s_uri;
        }
        ASSERT_EQ(s_started, 0) << s_uri;
    }

    static void Server(const char* pAction) {
        const std::string command =
            std::string(POSTGRES_SERVER_COMMAND " ") + pAction + " " + s_pFolder->File("server");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // A station's store: its own URI (an application name), so its own spool.
    static std::unique_ptr<UnitStore> Station(const std::string& name) {
        std::string reason;
        std::unique_ptr<UnitStore> pStore = UnitStoreOpen(s_uri + "?application_name=" + name, reason);
        EXPECT_TRUE(pStore) << reason;
        return pStore;
    }

    // The lines the server holds, as the history command reads them.
    static std::multiset<std::string> ServerLines() {
        std::string reason;
        std::unique_ptr<UnitStore> pReader = UnitStoreOpenToRead(s_uri, reason);
        std::vector<AttemptRow> rows;
        EXPECT_TRUE(pReader && pReader->History({}, rows, reason)) << reason;
        std::multiset<std::string> lines;
        for (const AttemptRow& row : rows) {
            lines.insert(row.line + "\n");
        }
        return lines;
    }

    static TempFolder* s_pFolder;
    static std::string s_uri;
    static int s_started;
};

TempFolder* PostgresStore::s_pFolder = nullptr;
std::string PostgresStore::s_uri;
int PostgresStore::s_started = -1;

TEST_F(PostgresStore, AUnitFlashedAtOneStationIsFoundAtAnother) {
    std::unique_ptr<UnitStore> pA = Station("bench-a");
    std::unique_ptr<UnitStore> pB = Station("bench-b");
    ASSERT_TRUE(pA && pB);
    std::string reason;
    ASSERT_TRUE(pA->Add(RecordLine({1, "bench-a", "SN-1", kImageA, "completed", "verified", 0}), reason)) << reason;
    ASSERT_TRUE(pA->Add(RecordLine({2, "bench-a", "SN-2", kImageA, "completed", "boot-failed", 1}), reason));
    EXPECT_TRUE(pA->Flush(seconds{30}));
    EXPECT_EQ(pA->Waiting(), 0u);
    EXPECT_EQ(pA->Status(), "");
    struct Case {
        const char* unit;
        const char* sha256;
        bool bFound;
    };
    for (const Case& c : {Case{"SN-1", kImageA, true}, Case{"SN-1", kImageB, false}, Case{"SN-2", kImageA, false}}) {
        SCOPED_TRACE(std::string(c.unit) + " " + c.sha256[0]);
        PriorAttempt prior;
        bool bFound = !c.bFound;
        ASSERT_TRUE(pB->CompletedBefore(c.unit, c.sha256, prior, bFound, reason)) << reason;
        EXPECT_EQ(bFound, c.bFound);
        if (c.bFound) {
            EXPECT_EQ(std::tie(prior.station, prior.run), std::make_tuple(std::string("bench-a"), 1u));
        }
    }
    std::vector<UnitRow> units;
    ASSERT_TRUE(pB->Units({}, units, reason)) << reason;
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(std::tie(units[0].unit, units[0].latestBoot, units[1].unit, units[1].completedImage.sha256),
              std::make_tuple(std::string("SN-2"), std::string("boot-failed"), std::string("SN-1"),
                              std::string(kImageA)));
    ImageId image;
    bool bFound = false;
    ASSERT_TRUE(pB->LastImageOf("SN-1", image, bFound, reason)) << reason;
    EXPECT_EQ(image.name, "images/v1.ssu");
}

TEST_F(PostgresStore, RowsAddedWhileTheServerIsAwayAreSentOnceWhenItReturns) {
    std::unique_ptr<UnitStore> pStore = Station("bench-a");
    ASSERT_TRUE(pStore);
    std::multiset<std::string> added;
    std::string reason;
    const auto add = [&](unsigned first, unsigned count) {
        for (unsigned run = first; run < first + count; ++run) {
            const std::string line = RecordLine({run, "bench-a", "SN-7", kImageA, "completed", "", int(run)});
            EXPECT_TRUE(pStore->Add(line, reason)) << reason;
            added.insert(line);
        }
    };
    add(1, 5);
    ASSERT_TRUE(pStore->Flush(seconds{30}));
    Server("pause");
    add(6, 5);
    // The sender tries now, finds no server, and keeps the rows.
    EXPECT_FALSE(pStore->Flush(seconds{2}));
    EXPECT_EQ(pStore->Waiting(), 5u);
    EXPECT_NE(pStore->Status().find("cannot be reached: "), std::string::npos) << pStore->Status();
    EXPECT_NE(pStore->Status().find("; 5 rows wait"), std::string::npos) << pStore->Status();
    // While away, the station's own rows still guard its units.
    PriorAttempt prior;
    bool bFound = false;
    ASSERT_TRUE(pStore->CompletedBefore("SN-7", kImageA, prior, bFound, reason)) << reason;
    EXPECT_TRUE(bFound);
    EXPECT_EQ(prior.run, 10u);
    Server("resume");
    add(11, 3);
    EXPECT_TRUE(pStore->Flush(seconds{60}));
    EXPECT_EQ(pStore->Waiting(), 0u);
    EXPECT_EQ(pStore->Status(), "");
    EXPECT_EQ(ServerLines(), added);
}

TEST_F(PostgresStore, AStoreOpenedWhileTheServerIsAwayKeepsItsRowsAcrossARestart) {
    Server("pause");
    std::multiset<std::string> added;
    {
        std::unique_ptr<UnitStore> pStore = Station("bench-a");
        ASSERT_TRUE(pStore);
        const std::string port = s_uri.substr(s_uri.rfind(':') + 1);
        EXPECT_EQ(pStore->Status().rfind("PostgreSQL server at 127.0.0.1:" + port + " cannot be reached: ", 0), 0u)
            << pStore->Status();
        std::string reason;
        for (unsigned run = 1; run <= 3; ++run) {
            const std::string line = RecordLine({run, "bench-a", "SN-8", kImageB, "completed", "", int(run)});
            EXPECT_TRUE(pStore->Add(line, reason)) << reason;
            added.insert(line);
        }
        EXPECT_EQ(pStore->Waiting(), 3u);
        EXPECT_NE(pStore->Status().find("; 3 rows wait"), std::string::npos) << pStore->Status();
    }
    Server("resume");
    std::unique_ptr<UnitStore> pStore = Station("bench-a");
    ASSERT_TRUE(pStore);
    EXPECT_TRUE(pStore->Flush(seconds{60}));
    EXPECT_EQ(ServerLines(), added);
}

TEST_F(PostgresStore, ALoginTheServerRefusesIsASetUpErrorThatShowsNoPassword) {
    const std::string hostPart = s_uri.substr(std::string("postgresql://kelvora").size());  // @127.0.0.1:PORT/units
    const std::string server = hostPart.substr(0, hostPart.rfind('/'));
    struct Case {
        const char* name;
        std::string uri;
        const char* environmentPassword;
        std::string reason;  // a part of it
    };
    const Case cases[] = {
        {"WrongPasswordInUri", "postgresql://kelvora:Wr0ng-Uri-1" + hostPart, kPassword,
         "password authentication failed for user \"kelvora\""},
        {"WrongPasswordInEnvironment", s_uri, "Wr0ng-Env-2", "password authentication failed for user \"kelvora\""},
        {"NoSuchDatabase", "postgresql://kelvora" + server + "/nowhere", kPassword, "\"nowhere\" does not exist"},
        {"UriLibpqCannotRead", "postgresql://kelvora:Wr0ng-Uri-3@[::1/units", kPassword,
         "not a connection URI libpq can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("PGPASSWORD", c.environmentPassword, 1);
        std::string reason;
        EXPECT_FALSE(UnitStoreOpen(c.uri, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        for (const char* pSecret : {"Wr0ng", kPassword}) {
            EXPECT_EQ(reason.find(pSecret), std::string::npos) << reason;
        }
    }
}

TEST_F(PostgresStore, ASchemaNewerThanThisProgramIsRefused) {
    ASSERT_TRUE(Station("bench-a"));
    const std::string command = "psql -q '" + s_uri + "' -c 'UPDATE unit_store_schema SET version = 7'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string reason;
    EXPECT_FALSE(UnitStoreOpen(s_uri, reason));
    EXPECT_EQ(reason, "written by a newer version of kelvora-upgrader (schema 7, this one knows 1)");
    EXPECT_FALSE(UnitStoreOpenToRead(s_uri, reason));
    EXPECT_EQ(reason, "written by a newer version of kelvora-upgrader (schema 7, this one knows 1)");
}

}  // namespace
