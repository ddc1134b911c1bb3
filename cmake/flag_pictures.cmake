# The 17 built-in flag pictures: Debian's iso-flags-svg drawings (public domain) rendered to 36 x 26
# PNG at build time and compiled into the client, as the icon and the root store are made at build
# time; no picture is kept in the repository.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(KELPA_RSVG_CONVERT rsvg-convert)
set(KELPA_FLAG_SVG_DIR "/usr/share/iso-flags-svg/country-4x3" CACHE PATH "Folder of the flag drawings")
if(NOT KELPA_RSVG_CONVERT OR NOT EXISTS "${KELPA_FLAG_SVG_DIR}/us.svg")
    message(FATAL_ERROR "rsvg-convert (librsvg2-bin) or ${KELPA_FLAG_SVG_DIR} (iso-flags-svg) is missing: run scripts/setup")
endif()
set(_kelpa_flags_cpp "${KELPA_GENERATED_DIR}/flag_pictures.cpp")
set(_kelpa_flag_svgs "")
foreach(code ae br cn de gb hk in jp kr mx my ru sa sg th us vn)
    list(APPEND _kelpa_flag_svgs "${KELPA_FLAG_SVG_DIR}/${code}.svg")
endforeach()
add_custom_command(OUTPUT "${_kelpa_flags_cpp}"
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/resources/make_flags.py" "${_kelpa_flags_cpp}"
            "${KELPA_FLAG_SVG_DIR}" "${KELPA_RSVG_CONVERT}"
    DEPENDS "${CMAKE_SOURCE_DIR}/resources/make_flags.py" ${_kelpa_flag_svgs}
    COMMENT "Rendering the flag pictures")
target_sources(kelpa_client PRIVATE "${_kelpa_flags_cpp}")
