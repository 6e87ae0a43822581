// Finding the korvane that serves a database: only the one whose status repeats the serving
// id of the database's record is taken, a busy one is asked again, a silent one given up on.
#include "cli/instance.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace korvane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts small HTTP servers on the loopback address, writes a serving record that points to them
// and checks what ServingInstance::find makes of each pair of answer and record. FakeInstance
// answers on the server's threads while the test thread reads the request count and asks it to
// stop, so the counters and the stop flag are atomic. The last test covers the record file itself,
// from writing to removal.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// A stand-in for a serving korvane: its status names `id`, after `busy` answers of 503; with
// `silent` it never answers in time.
class FakeInstance {
 public:
  // Returns only once the server is running, so a test can use url() at once. The handler and the
  // thread hold this, so the object must stay where it was built.
  FakeInstance(std::string id, int busy, bool silent) : id_(std::move(id)), busy_(busy), silent_(silent) {
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      ++asked_;
      if (silent_) {
        // Sleeps in up to 100 steps of 50 ms, about 5 seconds in all, and looks at stopping_
        // between them so that the destructor need not wait for the rest.
        for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
        return;
      }
      // The old value is compared: with busy at 2 the requests see 2, 1 and 0, so two get a 503
      // and the third gets the status.
      if (busy_-- > 0) {
        res.status = 503;
        res.set_header("Retry-After", "1");
        return;
      }
      nlohmann::json status = {{"version", "0.17.0"}, {"storage_location", ""}, {"import_queue", nlohmann::json::array()}};
      // An empty id leaves the key out altogether instead of sending an empty one.
      if (!id_.empty()) status["serving_id"] = id_;
      res.set_content(status.dump(), "text/javascript");
    });
    // The system picks a free port, and binding before the thread starts makes port_ known to the
    // test thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeInstance() {
    // The flag comes first so that a sleeping handler ends early; stop then makes
    // listen_after_bind return, and without that the join would never finish.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int asked() const { return asked_; }

 private:
  std::string id_;
  std::atomic<int> busy_;
  bool silent_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> asked_{0};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ServingInstance, OnlyTheWriterOfTheRecordIsFound) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string answers_id;  // the instance's serving id ("" for none)
    int busy;
    bool silent;
    std::string record_id;  // written in the record after the URL ("" for no line)
    std::string why;        // empty when found; "URL" stands for the instance's address
  };
  const Case cases[] = {
      {"the writer", kId, 0, false, kId, ""},
      {"the writer, busy twice first", kId, 2, false, kId, ""},
      {"another korvane on the recorded port", "fedcba9876543210fedcba9876543210", 0, false, kId,
       "the korvane answering at URL serves another database"},
      {"an instance that names no id", "", 0, false, kId, "the korvane answering at URL serves another database"},
      {"a record without id", kId, 0, false, "", "its serving record (URL) does not say which korvane wrote it"},
      {"a silent holder", kId, 0, true, kId, "the korvane recorded at URL holds it, but it did not answer"},
      {"a holder busy for too long", kId, 1'000, false, kId, "the korvane recorded at URL holds it, but it is too busy to answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInstance instance(c.answers_id, c.busy, c.silent);
    const fs::path db = tmp.path() / "db";
    fs::create_directories(db);
    {
      // trunc drops the record of the case before, and the inner scope closes the file so that its
      // text is written out before find reads it.
      std::ofstream record(db / kServingRecord, std::ios::trunc);
      record << instance.url() << "\n" << c.record_id << (c.record_id.empty() ? "" : "\n");
    }
    auto found = ServingInstance::find(db);
    std::string why = c.why;
    // The port differs from run to run, so the table says URL and the real address is put in here.
    if (auto at = why.find("URL"); at != std::string::npos) why.replace(at, 3, instance.url());
    // An empty reason and a found instance must go together.
    EXPECT_EQ(found.instance.has_value(), why.empty());
    EXPECT_EQ(found.why, why);
    if (found.instance) {
      EXPECT_EQ(found.instance->url(), instance.url());
      // With busy at 2 this expects 3 requests: two refused ones and the one that got the status.
      EXPECT_EQ(instance.asked(), c.busy + 1) << "asked again after each busy answer";
    }
  }
  fs::remove(tmp.path() / "db" / kServingRecord);
  auto none = ServingInstance::find(tmp.path() / "db");
  EXPECT_FALSE(none.instance);
  EXPECT_EQ(none.why, "no korvane serves it");
}

TEST(ServingInstance, TheRecordNamesTheUrlAndTheServingId) {
  test::TempDir tmp;
  record_serving(tmp.path(), "http://127.0.0.1:4321", kId);
  std::ifstream in(tmp.path() / kServingRecord);
  // The whole file is compared, so the order of the two lines and the newline at the end are part
  // of the format.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("http://127.0.0.1:4321\n") + kId + "\n");
  // Removal depends on the URL: a different port leaves the file alone, the recorded one deletes
  // it.
  forget_serving(tmp.path(), "http://127.0.0.1:9999");
  EXPECT_TRUE(fs::exists(tmp.path() / kServingRecord)) << "another korvane's record stays";
  forget_serving(tmp.path(), "http://127.0.0.1:4321");
  EXPECT_FALSE(fs::exists(tmp.path() / kServingRecord));
}

}  // namespace
}  // namespace korvane::cli
