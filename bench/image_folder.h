// SPDX-License-Identifier: Apache-2.0
// A fresh temporary folder for one disk image at a time; removed, with whatever image is
// left in it, on the way out.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

class ImageFolder {
 public:
  explicit ImageFolder(const std::string& parent) {
    std::string pattern = parent + "/tivolan_bench_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~ImageFolder() {
    if (path_.empty()) return;
    unlink(ImagePath().c_str());
    rmdir(path_.c_str());
  }
  ImageFolder(const ImageFolder&) = delete;
  ImageFolder& operator=(const ImageFolder&) = delete;

  bool created() const { return !path_.empty(); }
  std::string path() const { return path_; }
  std::string ImagePath() const { return path_ + "/disk.img"; }

 private:
  std::string path_;
};

}  // namespace bench
