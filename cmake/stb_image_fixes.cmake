# stb_image 2.27, the version Debian 12 ships, has faults on hostile input that later upstream
# versions mend. Its JPEG reader writes past a Huffman table that counts more than 256 codes, indexes
# before the symbol array for a bit pattern that is no code, runs its code search past the table
# when a scan uses a table never defined, and drives its bit counter negative when a stream runs out
# of bits mid-block. Its PNG reader inflates pixel data into a buffer that grows without bound.
# QR pictures come from the clipboard and from files of any origin, so the client compiles a copy of
# Debian's header with checks added, as <kelpa_stb/stb_image.h>. Each fix names the exact text it
# extends: a header that lacks that text (a newer stb) must already hold the check, or configuring
# stops here.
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

# The PNG reader inflates its pixel data into a buffer that grows for as long as the stream goes on,
# so a few megabytes of zeros could ask for gigabytes whatever the header says. It may now grow to
# twice the size the header implies (interlaced pictures need a little more than that size) and no
# further; the bound is per thread and set only around that one call.
_kelpa_stb_fix("the PNG inflate bound (declaration)"
    "static int stbi__zexpand(stbi__zbuf *z, char *zout, int n)  // need to make room for n bytes\n"
    "static STBI_THREAD_LOCAL unsigned int stbi__kelpa_zlib_cap;\nstatic int stbi__zexpand(stbi__zbuf *z, char *zout, int n)  // need to make room for n bytes\n")
_kelpa_stb_fix("the PNG inflate bound (growth)"
    "   while (cur + n > limit) {\n      if(limit > UINT_MAX / 2) return stbi__err(\"outofmem\", \"Out of memory\");\n      limit *= 2;\n   }\n"
    "   if (stbi__kelpa_zlib_cap != 0 && cur + n > stbi__kelpa_zlib_cap) return stbi__err(\"too much data\",\"Corrupt PNG: more data than its size holds\");\n   while (cur + n > limit) {\n      if(limit > UINT_MAX / 2) return stbi__err(\"outofmem\", \"Out of memory\");\n      limit *= 2;\n   }\n   if (stbi__kelpa_zlib_cap != 0 && limit > stbi__kelpa_zlib_cap) limit = stbi__kelpa_zlib_cap;\n")
_kelpa_stb_fix("the PNG inflate bound (call)"
    "            z->expanded = (stbi_uc *) stbi_zlib_decode_malloc_guesssize_headerflag((char *) z->idata, ioff, raw_len, (int *) &raw_len, !is_iphone);\n"
    "            stbi__kelpa_zlib_cap = raw_len > (UINT_MAX - 65536) / 2 ? UINT_MAX : raw_len * 2 + 65536;\n            z->expanded = (stbi_uc *) stbi_zlib_decode_malloc_guesssize_headerflag((char *) z->idata, ioff, raw_len, (int *) &raw_len, !is_iphone);\n            stbi__kelpa_zlib_cap = 0;\n")

file(WRITE "${_kelpa_stb_out}.tmp" "${_kelpa_stb}")
file(COPY_FILE "${_kelpa_stb_out}.tmp" "${_kelpa_stb_out}" ONLY_IF_DIFFERENT)
