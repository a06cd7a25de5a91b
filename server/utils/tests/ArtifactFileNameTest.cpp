#include <gtest/gtest.h>

#include <string>

#include "ArtifactUploader.h"

TEST(ArtifactFileName, SafeNames) {
  struct Case {
    std::string name;
    std::string expect;
  };
  const Case cases[] = {
      {"shot.png", "shot.png"},
      {"/home/a b/My Shot (1).png", "My_Shot__1_.png"},
      {"C:\\Users\\x\\bug report.txt", "bug_report.txt"},
      {"C:name.txt", "name.txt"},
      {"..", "artifact.bin"},
      {"dir/.", "artifact.bin"},
      {"dir/", "artifact.bin"},
      {"caf\xc3\xa9.log", "caf__.log"},
      {std::string("a\0b", 3), "a_b"},
      {std::string(200, 'x'), std::string(180, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeArtifactFileName(c.name, "artifact.bin"), c.expect);
  }
}
