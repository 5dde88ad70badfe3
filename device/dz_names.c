/* Texts of the result codes, for logs; a boot loader that prints none leaves
 * this file out of its link. */
#include "device/dz_apply.h"

/* Turns a result code into a fixed English text through one switch; the texts are string literals,
   so they stay valid for the whole run and the caller must neither free nor change them. */
const char *dz_ret_name(dz_ret r) {
    /* There is no default label, so a compiler that checks enum switches can warn when a new
       dz_ret code has no text here. */
    switch (r) {
    case DZ_OK: return "ok";
    case DZ_MORE: return "more";
    case DZ_DONE: return "done";
    case DZ_E_IO: return "flash or patch read failed";
    case DZ_E_TRAILER: return "no image trailer";
    case DZ_E_GEOMETRY: return "unusable trailer geometry";
    case DZ_E_HEADER: return "patch header wrong";
    case DZ_E_PAYLOAD_CRC: return "patch damaged (payload CRC)";
    case DZ_E_SOURCE_CRC: return "wrong source image (source CRC)";
    case DZ_E_BODY: return "patch body does not fit its write units";
    case DZ_E_XZ: return "compressed stream damaged";
    case DZ_E_TARGET_CRC: return "rebuilt target CRC differs";
    case DZ_E_PART_B: return "A/B attach data or tail header wrong";
    case DZ_E_ZONES: return "zone table wrong";
    case DZ_E_FORM_DOUBLE: return "double-zone form needs a second flash area";
    case DZ_E_FORM_BSDIFF: return "diff-file (BSDIFF40) form needs a second flash area";
    case DZ_E_FORM_AB_ZONE: return "A/B container inside a multi-zone image";
    case DZ_E_ZONE_PLACE: return "a target zone starts after its source zone";
    case DZ_E_BUFFER: return "RAM buffer too small for this geometry";
    case DZ_E_SPACE: return "target past the flash area";
    case DZ_E_SCRATCH: return "power-safe mode cannot serve this geometry";
    case DZ_E_WRAPPER: return "Zigbee OTA wrapper wrong";
    case DZ_E_STATE: return "called out of order";
    case DZ_E_PATCH_GEOMETRY: return "patch made for another write buffer size";
    }
    /* Reached for values outside the enum, such as 3 or -22 cast to dz_ret, so the result is never
       null and can go straight to a %s. */
    return "unknown";
}
