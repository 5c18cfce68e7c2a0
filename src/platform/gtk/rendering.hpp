#pragma once
// Where the web processes paint. Header-only and free of GTK, so the
// benchmark's reference window applies the very same rule.
//
// Without a GPU render node, OpenGL is a software rasteriser (Mesa's
// llvmpipe). WebKit's default then paints page content through it: Skia
// compiles its shaders with LLVM at the first paint and keeps their code and
// buffers, which costs each window's web process about 70 MB and a few
// hundred milliseconds of CPU more than painting on the CPU. On such a
// machine the pages are painted on the CPU; layers are still composited as
// before, so nothing the pages can do changes. With a render node WebKit's
// own default stays.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace tandemix::platform::gtk {

// WebKit's switch for painting with Skia on the CPU; read by each web
// process at its start, which inherits it from us.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// `dri_dir` is the folder of DRM device nodes; `software_gl` the value of
// LIBGL_ALWAYS_SOFTWARE (null when unset), which forces Mesa's software
// rasteriser even where a GPU exists.
inline bool gpu_painting_available(const char* dri_dir = "/dev/dri",
                                   const char* software_gl = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
  if (software_gl && *software_gl && std::strcmp(software_gl, "0") != 0 &&
      std::strcmp(software_gl, "false") != 0)
    return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path name = it->path().filename();  // owns the text compared
    if (std::string_view(name.native()).starts_with("renderD") &&
        ::access(it->path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// Chooses CPU painting for the web processes when there is no GPU to paint
// with; a value the user set stays. Call before any thread starts (it sets
// an environment variable) and before the first web view. True when CPU
// painting was chosen here.
inline bool choose_paint_path() {
  if (std::getenv(kCpuPaintingVariable) || gpu_painting_available()) return false;
  return ::setenv(kCpuPaintingVariable, "1", 0) == 0;
}

}  // namespace tandemix::platform::gtk
