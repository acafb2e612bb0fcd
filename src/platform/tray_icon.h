#pragma once
// The tray icon's picture as the desktop's tray hosts take it. The icon is a template image: a
// monochrome mask (only its opacity counts) that hosts which recolour tray icons tint. Linux
// hosts know that mark as the symbolic-icon convention of icon themes: an SVG whose name ends in
// "-symbolic", whose shapes they paint in the panel's own colour. Hosts that draw the file as
// it is see it in the colour it was written in, which follows the desktop's colour scheme.
//
// Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TemplateMask {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> alpha;  // row by row, top first; width * height values
};

// `mask` as an SVG of its own pixel size in `fill` (a CSS colour, as "#ffffff"): per row, one
// rectangle one pixel high for each run of pixels of equal, non-zero opacity, at that opacity.
// A host that recolours it sets the rectangles' fill and keeps their opacity.
std::string template_svg(const TemplateMask& mask, std::string_view fill);

}  // namespace platform
