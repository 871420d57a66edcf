/*
 * Gives names to the numbers that OPC DA clients and servers exchange. A quality is one byte put
 * together by OR from a quality, a substatus and a limit, and is taken apart again with the masks.
 * The category ids are typed constants and so are visible to C++ only.
 */
#pragma once
// OPC DA constants with their published values: qualities, access rights, browse
// flags, item property ids and the component categories of OPC DA servers.

#include <windows.h>
#include <comcat.h>

// Quality: bits 7-6 quality, 5-2 substatus, 1-0 limit.
#define OPC_QUALITY_MASK                     0xC0
// Covers quality and substatus together, bits 7 to 2, and drops only the limit: 0x55 gives 0x54,
// which is EGU_EXCEEDED.
#define OPC_STATUS_MASK                      0xFC
#define OPC_LIMIT_MASK                       0x03

#define OPC_QUALITY_BAD                      0x00
#define OPC_QUALITY_UNCERTAIN                0x40
#define OPC_QUALITY_GOOD                     0xC0

// These eight have the top two bits clear, so under OPC_QUALITY_MASK each of them reads as bad.
#define OPC_QUALITY_CONFIG_ERROR             0x04
#define OPC_QUALITY_NOT_CONNECTED            0x08
#define OPC_QUALITY_DEVICE_FAILURE           0x0C
#define OPC_QUALITY_SENSOR_FAILURE           0x10
#define OPC_QUALITY_LAST_KNOWN               0x14
#define OPC_QUALITY_COMM_FAILURE             0x18
#define OPC_QUALITY_OUT_OF_SERVICE           0x1C
#define OPC_QUALITY_WAITING_FOR_INITIAL_DATA 0x20

// From here the substatus already includes the uncertain bit: 0x44 is 0x40 with 0x04.
#define OPC_QUALITY_LAST_USABLE              0x44
#define OPC_QUALITY_SENSOR_CAL               0x50
#define OPC_QUALITY_EGU_EXCEEDED             0x54
#define OPC_QUALITY_SUB_NORMAL               0x58

// The good quality 0xC0 with the substatus 0x18; the same substatus under bad means COMM_FAILURE,
// so a substatus cannot be judged without its quality.
#define OPC_QUALITY_LOCAL_OVERRIDE           0xD8

#define OPC_LIMIT_OK                         0x00
#define OPC_LIMIT_LOW                        0x01
#define OPC_LIMIT_HIGH                       0x02
#define OPC_LIMIT_CONST                      0x03

// Access rights of an item.
#define OPC_READABLE                         0x01
// The rights are bits, so an item that can be both read and written has 0x03.
#define OPC_WRITEABLE                        0x02

// dwFlagValue of OPCBROWSEELEMENT.
#define OPC_BROWSE_HASCHILDREN               0x01
#define OPC_BROWSE_ISITEM                    0x02

// Item property ids.
#define OPC_PROPERTY_DATATYPE                1
#define OPC_PROPERTY_VALUE                   2
#define OPC_PROPERTY_QUALITY                 3
#define OPC_PROPERTY_TIMESTAMP               4
#define OPC_PROPERTY_ACCESS_RIGHTS           5
#define OPC_PROPERTY_SCAN_RATE               6
#define OPC_PROPERTY_EU_TYPE                 7
#define OPC_PROPERTY_EU_INFO                 8
// The numbering jumps from 8 to 100 here, so the ids cannot serve as indexes into a dense table.
#define OPC_PROPERTY_EU_UNITS                100
#define OPC_PROPERTY_DESCRIPTION             101
#define OPC_PROPERTY_HIGH_EU                 102
#define OPC_PROPERTY_LOW_EU                  103

#ifdef __cplusplus
// Component categories of OPC DA servers.
inline constexpr CATID CATID_OPCDAServer10 =
    {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer20 =
    {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer30 =
    {0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};
#endif
