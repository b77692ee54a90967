// What reading form values from a large body costs: counted by this binary's own
// operator new, so that a parse that keeps every pair shows at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "web/http.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> liveBytes{0}, peakBytes{0};

struct alignas(std::max_align_t) Tag {
  size_t size;
};
}  // namespace

void* operator new(size_t size) {
  auto* tag = static_cast<Tag*>(std::malloc(sizeof(Tag) + size));
  if (!tag) throw std::bad_alloc();
  tag->size = counting ? size : 0;
  if (tag->size) {
    size_t live = liveBytes += size;
    size_t peak = peakBytes.load();
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
  }
  return tag + 1;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  Tag* tag = static_cast<Tag*>(p) - 1;
  if (tag->size) liveBytes -= tag->size;
  std::free(tag);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace of::web {
namespace {

TEST(FormValues, ALargeBodyCostsLittleBeyondItself) {
  Request req;
  req.method = "POST";
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.rawQuery = "code=fromquery";
  std::string pairs;
  while (pairs.size() < (size_t(10) << 20)) pairs += "a=1&";
  req.body = pairs + "state=s%20t&code=c&state=later";
  peakBytes = liveBytes = 0;
  counting = true;
  std::vector<std::string> values = req.formValues({"state", "code", "absent"});
  counting = false;
  EXPECT_EQ(values, (std::vector<std::string>{"s t", "c", ""}));
  EXPECT_LT(peakBytes.load(), size_t(64) << 10);
}

}  // namespace
}  // namespace of::web
