#pragma once
// What the windows show before their pages paint: the page colours
// (ui/src/styles/tokens.css, --bg) and the product mark
// (ui/public/quillmar-logo.svg) as the splash page draws them. The page is
// built from those files; these are copies for the native drawing, held equal
// to them by a test. Header-only and free of GTK, so that test runs headless.
namespace tandemix::platform::gtk {

inline constexpr const char* kPageBackgroundLight = "#ededed";
inline constexpr const char* kPageBackgroundDark = "#2b2b2f";

// Ten triangles (x1, y1, x2, y2, x3, y3) in a kMarkSize square, filled
// kMarkFill.
inline constexpr const char* kMarkFill = "#6961eb";
inline constexpr int kMarkSize = 64;
inline constexpr double kMarkTriangles[10][6] = {
    {43, 4.41, 59.59, 21, 43, 21},  {41, 4.41, 41, 21, 24.41, 21},  {23, 3, 39.59, 3, 23, 19.59},
    {21, 4.41, 21, 21, 4.41, 21},   {3, 23, 19.59, 23, 3, 39.59},   {21, 24.41, 21, 41, 4.41, 41},
    {4.41, 43, 21, 43, 21, 59.59},  {23, 43, 39.59, 43, 23, 59.59}, {41, 44.41, 41, 61, 24.41, 61},
    {43, 43, 59.59, 43, 43, 59.59},
};

}  // namespace tandemix::platform::gtk
