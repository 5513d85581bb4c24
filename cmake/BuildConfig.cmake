# Build-time settings: every built-in default the daemon ships with lives here
# and reaches the code through one generated header (build_config.hpp).
set(TERVIK_DEFAULT_RENDEZVOUS_URL "https://rendezvous.tervik.dev" CACHE STRING "Built-in rendezvous mailbox URL")
set(TERVIK_DEFAULT_RELAY_URL "https://relay.tervik.dev" CACHE STRING "Built-in default relay URL")
set(TERVIK_UPDATE_FEED_BASE "https://tervik.dev/updates" CACHE STRING
    "Built-in update feed base; the feed is <base>/<channel>.json unless update_url is set")
set(TERVIK_DOWNLOAD_PAGE "https://tervik.dev/download" CACHE STRING "Web page to download Tervik by hand")
# The release key. The all-zero default is no valid key, so a build that is
# not given one trusts no feed at all.
set(TERVIK_UPDATE_SIGNING_KEY "0000000000000000000000000000000000000000000000000000000000000000" CACHE STRING
    "Ed25519 public key (hex) that must sign the update feed of the tervik executable")
# The key of the test feed (tests/e2e/update-test.key). Only the test programs
# and the test executables (tervik-test, tervik-test-next) trust it; the
# tervik executable never does.
set(TERVIK_TEST_UPDATE_KEY "b88e46bfda478ab65fa66999ba59030b3a5997820664838fa62fce33dec15738" CACHE STRING
    "Ed25519 public key (hex) that the test executables trust for the update feed")

configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)

# What tells the executables of one build apart: their version and the key
# their update feed must be signed with. Each executable links exactly one
# identity: `tervik` the release one, the test programs and benchmarks the test
# one, and the stand-in for the next release (tervik-test-next, which the
# update tests install) the test key with the next patch version.
function(tervik_build_identity name version key)
  set(IDENTITY_VERSION ${version})
  set(IDENTITY_KEY ${key})
  set(out ${CMAKE_BINARY_DIR}/generated/identity_${name}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.cpp.in ${out} @ONLY)
  add_library(tervik_identity_${name} OBJECT ${out})
  target_include_directories(tervik_identity_${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()

math(EXPR TERVIK_NEXT_PATCH "${PROJECT_VERSION_PATCH} + 1")
set(TERVIK_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${TERVIK_NEXT_PATCH}")
tervik_build_identity(release ${PROJECT_VERSION} ${TERVIK_UPDATE_SIGNING_KEY})
tervik_build_identity(test ${PROJECT_VERSION} ${TERVIK_TEST_UPDATE_KEY})
tervik_build_identity(test_next ${TERVIK_NEXT_VERSION} ${TERVIK_TEST_UPDATE_KEY})

# The web PKI roots that the rendezvous mailbox's secure WebSocket trusts are
# built in, taken from the build machine's certificate bundle (a Mac keeps
# its roots in the keychain, where OpenSSL does not look). SSL_CERT_FILE
# still replaces them at run time, for a private mailbox.
set(TERVIK_ROOT_CERTIFICATES "" CACHE FILEPATH
    "PEM bundle of root certificates built into the mailbox client (empty: the system's bundle)")
set(TERVIK_ROOT_BUNDLE "${TERVIK_ROOT_CERTIFICATES}")
if(NOT TERVIK_ROOT_BUNDLE)
  foreach(candidate /etc/ssl/certs/ca-certificates.crt /etc/ssl/cert.pem /etc/pki/tls/certs/ca-bundle.crt
          /opt/homebrew/etc/ca-certificates/cert.pem /usr/local/etc/ca-certificates/cert.pem)
    if(EXISTS ${candidate})
      set(TERVIK_ROOT_BUNDLE ${candidate})
      break()
    endif()
  endforeach()
endif()
if(NOT TERVIK_ROOT_BUNDLE OR NOT EXISTS ${TERVIK_ROOT_BUNDLE})
  message(FATAL_ERROR "no certificate bundle found for the built-in roots; set TERVIK_ROOT_CERTIFICATES")
endif()
file(READ ${TERVIK_ROOT_BUNDLE} TERVIK_ROOT_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TERVIK_ROOT_BUNDLE})
configure_file(${CMAKE_SOURCE_DIR}/cmake/root_certificates.cpp.in ${CMAKE_BINARY_DIR}/generated/root_certificates.cpp @ONLY)
