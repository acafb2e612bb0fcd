# cmake -DWEB=<web folder> -P check-version-lock.cmake
# Fails when web/package-lock.json names another version than web/package.json, where the
# application version is set: `npm version` changes both, a hand edit of package.json only the one.
file(READ ${WEB}/package.json package)
file(READ ${WEB}/package-lock.json lock)
string(JSON version GET "${package}" version)
string(JSON lock_version GET "${lock}" version)
string(JSON root_version GET "${lock}" packages "" version)
if(NOT lock_version STREQUAL version OR NOT root_version STREQUAL version)
  message(FATAL_ERROR "web/package.json is at version ${version}, web/package-lock.json at "
    "${lock_version} (its root package at ${root_version}): in web/, `npm version ${version} "
    "--allow-same-version --no-git-tag-version` writes it into both")
endif()
message(STATUS "web/package.json and web/package-lock.json: version ${version}")
