# orvex-web's HLS: playlists cut from the store's index, segments made
# through the fragmented export to memory.
add_library(orvex_webhls STATIC
  apps/orvex-web/hls_plan.cpp apps/orvex-web/hls_playlist.cpp apps/orvex-web/hls_media.cpp
  apps/orvex-web/hls_http.cpp)
target_include_directories(orvex_webhls PUBLIC ${PROJECT_SOURCE_DIR}/apps/orvex-web)
target_link_libraries(orvex_webhls PUBLIC orvex_recorder)

# (Into apps/web-page/ of the build: apps/orvex-web there is the program.)
# The page: its files and hls.js (npm, the committed lock installed by npm
# ci into the build tree) compiled into the program as read-only data.
enable_language(ASM)
set(ORVEX_WEB_PAGE_SRC ${PROJECT_SOURCE_DIR}/apps/orvex-web/page)
set(ORVEX_WEB_NPM ${PROJECT_BINARY_DIR}/apps/web-page/npm)
set(ORVEX_WEB_HLS_JS ${ORVEX_WEB_NPM}/node_modules/hls.js/dist/hls.min.js)
configure_file(apps/orvex-web/page/package.json ${ORVEX_WEB_NPM}/package.json COPYONLY)
configure_file(apps/orvex-web/page/package-lock.json ${ORVEX_WEB_NPM}/package-lock.json COPYONLY)
find_program(ORVEX_NPM npm REQUIRED)
add_custom_command(OUTPUT ${ORVEX_WEB_HLS_JS}
  COMMAND ${ORVEX_NPM} ci --no-audit --no-fund --loglevel=error --prefix ${ORVEX_WEB_NPM}
  COMMAND ${CMAKE_COMMAND} -E touch ${ORVEX_WEB_HLS_JS}
  DEPENDS ${ORVEX_WEB_NPM}/package-lock.json
  COMMENT "Installing hls.js for orvex-web's page (npm ci)")
add_custom_target(orvex_webpage_npm DEPENDS ${ORVEX_WEB_HLS_JS})
set(web_assets_s ${PROJECT_BINARY_DIR}/apps/web-page/web_assets.S)
configure_file(apps/orvex-web/web_assets.S.in ${web_assets_s} @ONLY)
set_source_files_properties(${web_assets_s} PROPERTIES OBJECT_DEPENDS
  "${ORVEX_WEB_HLS_JS};${ORVEX_WEB_PAGE_SRC}/index.html;${ORVEX_WEB_PAGE_SRC}/app.js;${ORVEX_WEB_PAGE_SRC}/app.css")
add_library(orvex_webpage STATIC apps/orvex-web/web_assets.cpp ${web_assets_s})
target_include_directories(orvex_webpage PUBLIC ${PROJECT_SOURCE_DIR}/apps/orvex-web)
add_dependencies(orvex_webpage orvex_webpage_npm)
