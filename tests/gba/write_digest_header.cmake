# Writes OUTPUT, a header naming the SHA-1 of IMAGE as KORVANE_BIOS_FIXTURE_SHA1.
file(SHA1 ${IMAGE} digest)
file(WRITE ${OUTPUT}
  "// Generated at build time from ${IMAGE}.\n"
  "#pragma once\n"
  "#define KORVANE_BIOS_FIXTURE_SHA1 \"${digest}\"\n")
