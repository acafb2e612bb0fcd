/*
 * Turns an opacity mask into SVG text by run-length encoding each row, so that equal neighbouring
 * pixels share one rectangle and clear ones produce no output.
 */
#include "platform/tray_icon.h"

#include <cstdio>

namespace platform {

std::string template_svg(const TemplateMask& mask, std::string_view fill) {
  const std::string w = std::to_string(mask.width), h = std::to_string(mask.height);
  // crispEdges: scaled to a larger panel, the rows meet without seams.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                    "\" viewBox=\"0 0 " + w + " " + h +
                    "\" shape-rendering=\"crispEdges\">\n<g fill=\"" + std::string(fill) + "\">\n";
  for (int y = 0; y < mask.height; ++y) {
    // The mask must hold width * height values, as rows are read without a bounds check.
    const std::uint8_t* row = mask.alpha.data() + static_cast<std::size_t>(y) * mask.width;
    for (int x = 0; x < mask.width;) {
      const std::uint8_t a = row[x];
      int end = x + 1;
      while (end < mask.width && row[end] == a) ++end;
      if (a != 0) {
        svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(end - x) + "\" height=\"1\"";
        if (a != 255) {
          // In ten-thousandths, written by hand: printf's decimal point follows the locale.
          char opacity[8];
          // Adding 127 rounds to nearest: 128 gives 1280127 / 255 = 5020, written "0.5020". Zero
          // padding keeps 1 at "0.0039"; 255 would give five digits, so it is excluded above.
          std::snprintf(opacity, sizeof opacity, "0.%04d", (a * 10000 + 127) / 255);
          svg += std::string(" fill-opacity=\"") + opacity + "\"";
        }
        svg += "/>\n";
      }
      x = end;
    }
  }
  svg += "</g>\n</svg>\n";
  return svg;
}

}  // namespace platform
