// Untrusted FITS frames (extension HDUs, tile-compressed images, gzip'd files) decode in a
// child process: a decoder that crashes, hangs or grows past its memory limit ends in a
// refusal naming the file, in the library's loader and in a run (exit status 1, nothing
// written). The faults are provoked through the child's test hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/Messages.h"
#include "core/io/IOGraphics.h"
#include "reliability/RunFaults.h"
#include "support/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

namespace framestack {
namespace {

// Sets an environment variable for the scope (a run's process inherits it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, previous_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string previous_;
  bool had_ = false;
};

std::string LibraryFixture(const std::string& name) {
  return test::Fixture("image/fixtures/fits_library/" + name);
}

struct FaultCase {
  const char* label;
  const char* fault;    // FRAMESTACK_DECODER_FAULT
  const char* seconds;  // FRAMESTACK_DECODER_SECONDS
  const char* reason;   // after "File <name> cannot be decoded: "
};

const FaultCase kFaults[] = {
    {"killed_by_a_signal", "crash", "60", "its decoder was killed by signal 11"},
    {"past_its_time_limit", "hang", "1", "its decoding took longer than 1 s"},
    {"past_its_memory_limit", "allocate", "60",
     "its decoding needed more than its memory limit of 512 MiB"},
};

class DecoderChild : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DecoderChild, FaultIsARefusalNamingTheFile) {
  const FaultCase& c = GetParam();
#ifdef SANITIZED
  if (std::string(c.fault) == "allocate") {
    GTEST_SKIP() << "a sanitizer's shadow memory leaves the child no address-space limit";
  }
#endif
  ScopedEnv fault("FRAMESTACK_DECODER_FAULT", c.fault);
  ScopedEnv seconds("FRAMESTACK_DECODER_SECONDS", c.seconds);
  // A tile-compressed image (rice_u16: 40 x 30), a gzip'd one and an LZW TIFF.
  for (const char* fixture : {"rice_u16.fits", "gz_u16.fits.gz", "lib_rgb16_lzw_im.tif"}) {
    test::TempDir dir;
    const std::string path = dir.File(fixture);
    const bool tiff = std::string(fixture).ends_with(".tif");
    test::WriteBytes(path, test::ReadBytes(tiff ? test::Fixture(std::string("image/fixtures/tiff/") + fixture)
                                                : LibraryFixture(fixture)));
    const std::string want = "File " + std::string(fixture) + " cannot be decoded: " + c.reason;
    {
      ScopedMessageCapture capture;
      TImgRec image;
      PixelBuffer buffer;
      std::vector<std::string> told;
      try {
        LoadAndTransformImage(path, image, buffer, 16, true, true);
        told = capture.Messages();
      } catch (const IoError& e) {
        told = capture.Messages();
        told.push_back(e.what());
      }
      EXPECT_FALSE(image.Loaded) << fixture;
      EXPECT_FALSE(buffer.Allocated()) << fixture;
      EXPECT_EQ(told, std::vector<std::string>{want}) << fixture;
    }
    const std::string out = dir.File("out");
    std::string output;
    EXPECT_EQ(test::RunCli({"average", "--quiet", "-o", out, path, path}, &output), 1) << fixture;
    EXPECT_NE(output.find(want), std::string::npos) << fixture << ": " << output;
    EXPECT_TRUE(test::FilesUnder(out).empty()) << fixture;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DecoderChild, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.label); });

// A plain primary image is read by the library in place: the child's faults do not reach it.
TEST(DecoderChildScope, PlainPrimaryImagesDecodeInPlace) {
  ScopedEnv fault("FRAMESTACK_DECODER_FAULT", "crash");
  ScopedMessageCapture capture;
  TImgRec image;
  PixelBuffer buffer;
  LoadAndTransformImage(LibraryFixture("bscale16.fits"), image, buffer, 16, true, true);
  EXPECT_TRUE(image.Loaded);
  EXPECT_TRUE(capture.Messages().empty());
}

}  // namespace
}  // namespace framestack
