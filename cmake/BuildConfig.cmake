# Build-time settings: every built-in default the daemon ships with lives here
# and reaches the code through one generated header (build_config.hpp).
set(TERVIK_DEFAULT_RENDEZVOUS_URL "https://rendezvous.tervik.dev" CACHE STRING "Built-in rendezvous mailbox URL")
set(TERVIK_DEFAULT_RELAY_URL "https://relay.tervik.dev" CACHE STRING "Built-in default relay URL")
set(TERVIK_DEFAULT_UPDATE_URL "https://updates.tervik.dev/manifest.json" CACHE STRING "Built-in update feed URL")
set(TERVIK_UPDATE_SIGNING_KEY "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING "Ed25519 public key (hex) that signs the update feed")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
