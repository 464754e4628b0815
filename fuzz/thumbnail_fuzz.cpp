// The slot scan's thumbnail reader. The slot directory is a fresh folder
// under $TMPDIR (else /tmp) whose first slot thumbnail is a link to the fuzz
// input; the folder is removed at exit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "persist/slots.h"

namespace {

std::string directory;  // ends in '/'
std::string link_path;

const char* slot_directory() { return directory.c_str(); }
const u32* no_thumbnail() { return nullptr; }
const slot_source_hooks hooks = {slot_directory, no_thumbnail};

void remove_directory() {
  unlink(link_path.c_str());
  rmdir(directory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_thumbnail_XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("[fuzz] mkdtemp");
    std::abort();
  }
  directory = templ + "/";
  const char* input = fuzz::input_path(nullptr, 0);
  char name[SLOT_PATH_MAX];
  slots_set_source(&hooks);
  link_path = slots_path(1, ".thumb", name);
  if (symlink(input, link_path.c_str()) != 0) {
    std::perror("[fuzz] symlink");
    std::abort();
  }
  std::atexit(remove_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::input_path(data, size);
  slots_scan();
  // Touch every pixel of a thumbnail reported valid.
  u32 sum = 0;
  if (slot_table[0].thumbnail_valid)
    for (int i = 0; i < THUMB_PIXELS; ++i) sum += slot_table[0].thumbnail[i];
  volatile u32 sink = sum;
  (void)sink;
  return 0;
}
