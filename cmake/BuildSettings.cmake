# Values fixed at build time. Defaults are the production values; the demo and
# end-to-end builds override the addresses so that they point at loopback.
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE _orvane_git_hash
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT _orvane_git_hash MATCHES "^[0-9a-f]+$")
  set(_orvane_git_hash "0000000000000000000000000000000000000000")
endif()

set(ORVANE_VERSION "2.45.2" CACHE STRING "Version of both programs")
set(ORVANE_BUILD_TIME "2023-08-10_08:28:04" CACHE STRING "Build time text")
set(ORVANE_COMMIT_HASH "${_orvane_git_hash}" CACHE STRING "Commit hash (40 hex digits)")
set(ORVANE_SERVER_ADDRESS "wss://pivra.orvane.com:443/compressed" CACHE STRING "Management server address")
set(ORVANE_ARCH_PERM "true" CACHE STRING "\"false\" makes Arch report x64-noperm")
set(ORVANE_FLEET_API_URL "https://fleet.orvane.com/api" CACHE STRING "Fleet API base URL")
set(ORVANE_UAS_APP_NAME "com.orvane.uas" CACHE STRING "Application id of the UAS application")
set(ORVANE_AD_SERVING_APP_NAME "com.orvane.adserving" CACHE STRING "Application id of the ad-serving application")

# The Broadsign page: the ad platform's asset host (its player script lies
# under "/broadsign-agent") and the ad-verification tag's endpoint and fixed
# campaign values. Deployments set their own.
set(ORVANE_AD_ASSET_HOST "https://assets.merrox.com" CACHE STRING "Asset host of the ad platform's HTML5 player script")
set(ORVANE_IAS_ENDPOINT "https://verification.merrox.com/jload" CACHE STRING "Endpoint of the ad-verification tag")
set(ORVANE_IAS_AN_ID "0" CACHE STRING "Verification tag value anId")
set(ORVANE_IAS_ADV_ID "0" CACHE STRING "Verification tag value advId")
set(ORVANE_IAS_CAMP_ID "0" CACHE STRING "Verification tag value campId")
set(ORVANE_IAS_PUB_ID "0" CACHE STRING "Verification tag value pubId")
set(ORVANE_IAS_CHAN_ID "0" CACHE STRING "Verification tag value chanId")

set(ORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in
               ${ORVANE_GENERATED_DIR}/orvane/build_info.h @ONLY)

