// Files embedded at build time (embed.cmake): uPlot's script, style and licence from the npm
// package, and the page's own script and style from page/.
#pragma once

#include <stddef.h>

extern const unsigned char kv_asset_uplot_js[];
extern const size_t kv_asset_uplot_js_size;
extern const unsigned char kv_asset_uplot_css[];
extern const size_t kv_asset_uplot_css_size;
extern const unsigned char kv_asset_uplot_license[];
extern const size_t kv_asset_uplot_license_size;
extern const unsigned char kv_asset_page_js[];
extern const size_t kv_asset_page_js_size;
extern const unsigned char kv_asset_page_css[];
extern const size_t kv_asset_page_css_size;
