// Fuzz target: an arbitrary file read as a zip or gzip tar archive, listed, walked and handed to
// the readers. Any outcome but a crash, a hang or unbounded memory is fine.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "input/import.h"
#include "input/archive_container.h"

namespace {

struct NullSink : korvane::input::PostSink {
  korvane::Result<void> add_status(korvane::db::IndexedPost) override { return korvane::ok(); }
  korvane::Result<void> add_attachment(korvane::db::SourceType, std::string_view, std::string_view) override {
    return korvane::ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* suffix = (data[0] & 1) ? ".tar.gz" : ".zip";
  std::string path = "/tmp/korvane-fuzz-" + std::to_string(::getpid()) + suffix;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  } else {
    return 0;
  }
  constexpr std::uint64_t kLimit = 1 << 20;
  auto wrapper = korvane::input::ArchiveWrapper::create(path, kLimit);
  if (wrapper.ok()) {
    // A small budget, so that amplifying inputs meet it quickly.
    korvane::input::ImportLimits limits;
    limits.inflated_bytes = 16 << 20;
    limits.items = 100000;
    limits.attachment_bytes = 4 << 20;
    wrapper->budget = std::make_shared<korvane::input::ImportBudget>(limits);
    if (auto walker = wrapper->decoder(); walker.ok()) {
      (void)walker->for_each([](std::uint32_t, std::string_view, korvane::input::FileGetter& file) {
        (void)file.read_bytes();
        return korvane::ok();
      });
    }
    if (auto reader = korvane::input::open_reader(std::move(*wrapper)); reader.ok()) {
      NullSink sink;
      (void)(*reader)->process(sink, nullptr);
    }
  }
  std::remove(path.c_str());
  return 0;
}
