# stb_image 2.27, the version Debian 12 ships, has memory faults in its JPEG reader on hostile input:
# a Huffman table that counts more than 256 codes is written past its end, a bit pattern that is no
# code of the table indexes before its symbol array, and a stream that runs out of bits mid-block
# (or a fast AC code longer than the bits held) drives the bit counter negative; a table a scan
# uses without defining it sends the code search past its array. Later upstream versions check all three. QR pictures come from the
# clipboard and from files of any origin, so the client compiles a copy of Debian's header with those
# checks added, as <kelpa_stb/stb_image.h>. Each fix names the exact text it extends: a header that
# lacks that text (a newer stb) must already hold the check, or configuring stops here.
set(_kelpa_stb_in "/usr/include/stb/stb_image.h")
set(_kelpa_stb_out "${KELPA_THIRD_PARTY_INCLUDE}/kelpa_stb/stb_image.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_kelpa_stb_in}")
file(READ "${_kelpa_stb_in}" _kelpa_stb)

function(_kelpa_stb_fix why old new)
    string(FIND "${_kelpa_stb}" "${old}" at)
    if(at EQUAL -1)
        string(FIND "${_kelpa_stb}" "${new}" done)
        if(done EQUAL -1)
            message(FATAL_ERROR "${_kelpa_stb_in}: cannot add the check for ${why}; see cmake/stb_image_fixes.cmake")
        endif()
        return()
    endif()
    string(REPLACE "${old}" "${new}" patched "${_kelpa_stb}")
    set(_kelpa_stb "${patched}" PARENT_SCOPE)
endfunction()

_kelpa_stb_fix("DHT tables of more than 256 codes"
    "               n += sizes[i];\n            }\n"
    "               n += sizes[i];\n            }\n            if (n > 256) return stbi__err(\"bad DHT header\",\"Corrupt JPEG\");\n")
_kelpa_stb_fix("symbol ids outside the table"
    "   c = ((j->code_buffer >> (32 - k)) & stbi__bmask[k]) + h->delta[k];\n"
    "   c = ((j->code_buffer >> (32 - k)) & stbi__bmask[k]) + h->delta[k];\n   if (c < 0 || c >= 256) return -1;\n")
_kelpa_stb_fix("running out of bits in extend_receive"
    "   int sgn;\n   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);\n"
    "   int sgn;\n   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);\n   if (j->code_bits < n) return 0;\n")
_kelpa_stb_fix("running out of bits in get_bits"
    "   unsigned int k;\n   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);\n   k = stbi_lrot"
    "   unsigned int k;\n   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);\n   if (j->code_bits < n) return 0;\n   k = stbi_lrot")
_kelpa_stb_fix("running out of bits in get_bit"
    "   if (j->code_bits < 1) stbi__grow_buffer_unsafe(j);\n   k = j->code_buffer;\n"
    "   if (j->code_bits < 1) stbi__grow_buffer_unsafe(j);\n   if (j->code_bits < 1) return 0;\n   k = j->code_buffer;\n")

# A table that was never defined holds no end mark, and the code search ran on past its array.
_kelpa_stb_fix("code search past the table"
    "   for (k=FAST_BITS+1 ; ; ++k)\n      if (temp < h->maxcode[k])\n"
    "   for (k=FAST_BITS+1 ; k < 17; ++k)\n      if (temp < h->maxcode[k])\n")
# The fast AC path of both block decoders takes a combined length without looking at the bits held.
_kelpa_stb_fix("fast AC codes longer than the bits held"
    "         s = r & 15; // combined length\n         j->code_buffer <<= s;\n"
    "         s = r & 15; // combined length\n         if (s > j->code_bits) return stbi__err(\"bad huffman code\",\"Corrupt JPEG\");\n         j->code_buffer <<= s;\n")
_kelpa_stb_fix("fast AC codes longer than the bits held, progressive"
    "            s = r & 15; // combined length\n            j->code_buffer <<= s;\n"
    "            s = r & 15; // combined length\n            if (s > j->code_bits) return stbi__err(\"bad huffman code\",\"Corrupt JPEG\");\n            j->code_buffer <<= s;\n")

file(WRITE "${_kelpa_stb_out}.tmp" "${_kelpa_stb}")
file(COPY_FILE "${_kelpa_stb_out}.tmp" "${_kelpa_stb_out}" ONLY_IF_DIFFERENT)
