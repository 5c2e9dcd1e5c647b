# Turns the trust folder's PEM certificates into the verifier's built-in texts.
#   cmake -DROOT=root.pem -DSIGNER=signer.pem -DOUT=trust_anchors.cpp -P embed_pem.cmake
# Each file must hold exactly one PEM certificate and nothing else; line ends become CR LF.

function(pem_to_literal path out_var)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "trust anchor missing: ${path}")
  endif()
  file(READ "${path}" text)
  string(REPLACE "\r" "" text "${text}")
  string(STRIP "${text}" text)
  string(REPLACE "\n" ";" lines "${text}")
  list(LENGTH lines count)
  if(count LESS 3)
    message(FATAL_ERROR "trust anchor ${path}: not a PEM certificate")
  endif()
  list(GET lines 0 first)
  list(GET lines -1 last)
  if(NOT first STREQUAL "-----BEGIN CERTIFICATE-----" OR NOT last STREQUAL "-----END CERTIFICATE-----")
    message(FATAL_ERROR "trust anchor ${path}: must hold exactly one PEM certificate "
                        "(-----BEGIN CERTIFICATE----- ... -----END CERTIFICATE-----) and nothing else")
  endif()
  math(EXPR body_last "${count} - 2")
  set(literal "")
  set(index 0)
  foreach(line IN LISTS lines)
    if(index GREATER 0 AND index LESS_EQUAL body_last)
      if(NOT line MATCHES "^[A-Za-z0-9+/=]+$")
        message(FATAL_ERROR "trust anchor ${path}: line ${index} is not base64: '${line}'")
      endif()
    endif()
    string(APPEND literal "    \"${line}\\r\\n\"\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(STRIP "${literal}" literal)
  set(${out_var} "${literal}" PARENT_SCOPE)
endfunction()

pem_to_literal("${ROOT}" root_literal)
pem_to_literal("${SIGNER}" signer_literal)

set(content "// Generated from ${ROOT} and ${SIGNER}; do not edit.
#include \"verifier/trust_anchors.h\"

const char cacert_pem[] =
    ${root_literal};
const size_t cacert_pem_len = sizeof(cacert_pem);

const char clicert_pem[] =
    ${signer_literal};
const size_t clicert_pem_len = sizeof(clicert_pem);
")
# Rewritten only when it changes, so an unchanged trust folder rebuilds nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${content}" @ONLY)
