/*
 * Builds the USB descriptors byte by byte in the caller's buffers and answers the two vendor
 * requests that they advertise. A host follows a chain: the device descriptor's USB version makes
 * it ask for the BOS, the BOS names a request code for the landing page and one for the Microsoft
 * set, and usb_network_vendor_control serves both. Request codes and lengths therefore have to
 * agree between the functions. Nothing is kept between calls.
 */
#include "usb_network_descriptors.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kTypeDevice = 1;
constexpr uint8_t kTypeString = 3;
constexpr uint8_t kTypeInterface = 4;
constexpr uint8_t kTypeEndpoint = 5;
constexpr uint8_t kTypeQualifier = 6;
constexpr uint8_t kTypeInterfaceAssociation = 0x0B;
constexpr uint8_t kTypeCsInterface = 0x24;
// A version above 2.00 is what makes a host ask for the BOS; with 2.00 the WebUSB and Microsoft
// entries would go unread.
constexpr uint16_t kUsb21 = 0x0210;
constexpr uint16_t kDeviceRelease = 0x0101;
// With the next two values, this tells the host to group interfaces by the interface association
// in the configuration instead of treating each as a function of its own.
constexpr uint8_t kClassMiscellaneous = 0xEF;
constexpr uint8_t kSubclassCommon = 0x02;
constexpr uint8_t kProtocolInterfaceAssociation = 0x01;
constexpr uint8_t kClassCdc = 0x02;
constexpr uint8_t kSubclassNcm = 0x0D;
constexpr uint8_t kClassCdcData = 0x0A;
constexpr uint8_t kControlPacket = 64;
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;
constexpr uint8_t kStringInterface = 4;
constexpr uint8_t kStringMac = 5;
constexpr uint8_t kTypeBos = 0x0F;
constexpr uint8_t kTypeDeviceCapability = 0x10;
constexpr uint8_t kCapabilityUsb20Extension = 0x02;
constexpr uint8_t kCapabilityPlatform = 0x05;
// Equal to kTypeString but not the same kind of value: it marks a WebUSB URL descriptor, which
// travels only in the answer to a vendor request.
constexpr uint8_t kTypeUrl = 3;
constexpr uint8_t kUrlSchemeHttp = 0;
constexpr uint32_t kWindows81 = 0x06030000;
// Covers only the type bits of bmRequestType, so direction and recipient do not matter: 0xC0 and
// 0xC1 both mask to 0x40.
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeVendor = 0x40;

constexpr char kWebUsbUuid[] = "3408b638-09a9-47a0-8bfd-a0768815b665";
constexpr char kMsOs20Uuid[] = "d8dd60df-4589-4cc7-9cd2-659d9e648a9f";
constexpr char kInterfaceGuid[] = "{12345678-0D08-43FD-8B3E-127CA8AFFF9D}";

// A write cursor: pos is both the next index and the length so far. It checks no bounds, so the
// buffer must hold everything written.
struct Out {
    uint8_t* p;
    size_t pos = 0;

    void u8(uint8_t v) { p[pos++] = v; }
    // Low byte first, as USB requires: 0x0210 goes out as 10 02.
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    /* A UUID in the byte order USB platform capabilities use: the first three fields little-endian,
     * the rest as written. */
    void uuid(const char* text) {
        // n counts hex digits, not characters, so dashes do not shift the halves. The text must
        // hold 32 digits, or part of b stays unset.
        uint8_t b[16];
        int n = 0;
        for(const char* c = text; *c && n < 32; c++) {
            if(*c == '-') continue;
            // The 0x20 bit folds upper case to lower, so 'B' and 'b' both give 11. Other
            // characters are not detected.
            int v = (*c >= '0' && *c <= '9') ? *c - '0' : (*c | 0x20) - 'a' + 10;
            if(n % 2 == 0) b[n / 2] = uint8_t(v << 4);
            else b[n / 2] |= uint8_t(v);
            n++;
        }
        // 3408b638-09a9-47a0-8bfd-... goes out as 38 b6 08 34, a9 09, a0 47, then 8b fd and the
        // rest unchanged.
        const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        for(int i : order) u8(b[i]);
    }
    /* text as UTF-16LE followed by extra_nuls terminating zeros. */
    void utf16(const char* text, int extra_nuls) {
        // Each byte is widened to one UTF-16 unit, which is right for ASCII; a multi-byte UTF-8
        // character would become several wrong ones.
        for(const char* c = text; *c; c++) u16(uint8_t(*c));
        for(int i = 0; i < extra_nuls; i++) u16(0);
    }
};

} // namespace

const UsbNetworkIdentity* usb_network_identity(void) {
    static const UsbNetworkIdentity identity = {
        USB_NETWORK_VENDOR_ID, USB_NETWORK_PRODUCT_ID, USB_NETWORK_MANUFACTURER, USB_NETWORK_PRODUCT};
    return &identity;
}

void usb_network_device_descriptor(const UsbNetworkIdentity* identity, uint8_t out[USB_NETWORK_DEVICE_DESCRIPTOR_LEN]) {
    Out o{out};
    o.u8(USB_NETWORK_DEVICE_DESCRIPTOR_LEN);
    o.u8(kTypeDevice);
    o.u16(kUsb21);
    o.u8(kClassMiscellaneous);
    o.u8(kSubclassCommon);
    o.u8(kProtocolInterfaceAssociation);
    o.u8(kControlPacket);
    o.u16(identity->vendor_id);
    o.u16(identity->product_id);
    o.u16(kDeviceRelease);
    o.u8(kStringManufacturer);
    o.u8(kStringProduct);
    o.u8(kStringSerial);
    o.u8(1);
}

// Describes the device at the speed not in use, so version, class triple and control packet size
// repeat those of the device descriptor.
void usb_network_qualifier_descriptor(uint8_t out[USB_NETWORK_QUALIFIER_DESCRIPTOR_LEN]) {
    Out o{out};
    o.u8(USB_NETWORK_QUALIFIER_DESCRIPTOR_LEN);
    o.u8(kTypeQualifier);
    o.u16(kUsb21);
    o.u8(kClassMiscellaneous);
    o.u8(kSubclassCommon);
    o.u8(kProtocolInterfaceAssociation);
    o.u8(kControlPacket);
    // One configuration at the other speed too; the byte after it is reserved.
    o.u8(1);
    o.u8(0);
}

void usb_network_configuration_descriptor(bool high_speed, uint8_t type, uint8_t out[USB_NETWORK_CONFIGURATION_LEN]) {
    // The part lengths 9+8+9+5+5+13+6+7+9+9+7+7 make the 94 bytes announced as the total; adding a
    // descriptor means changing that constant. high_speed must be the speed being described, which
    // for an other-speed configuration is the one not in use.
    const uint16_t bulk = high_speed ? 512 : 64;
    Out o{out};
    /* Configuration: two interfaces, bus powered, 500 mA (in 2 mA units). */
    o.u8(9), o.u8(type), o.u16(USB_NETWORK_CONFIGURATION_LEN), o.u8(2), o.u8(1), o.u8(0), o.u8(0x80), o.u8(250);
    /* Interface association: interfaces 0 and 1 as one NCM function. */
    o.u8(8), o.u8(kTypeInterfaceAssociation), o.u8(0), o.u8(2), o.u8(kClassCdc), o.u8(kSubclassNcm), o.u8(0), o.u8(0);
    /* Interface 0, communication, one endpoint, its name at string 4. */
    o.u8(9), o.u8(kTypeInterface), o.u8(0), o.u8(0), o.u8(1), o.u8(kClassCdc), o.u8(kSubclassNcm), o.u8(0);
    o.u8(kStringInterface);
    /* CDC header 1.10; union: interface 0 controls interface 1. */
    o.u8(5), o.u8(kTypeCsInterface), o.u8(0x00), o.u16(0x0110);
    o.u8(5), o.u8(kTypeCsInterface), o.u8(0x06), o.u8(0), o.u8(1);
    /* Ethernet networking: the MAC at string 5, no statistics, segments of 1514, no filters. */
    o.u8(13), o.u8(kTypeCsInterface), o.u8(0x0F), o.u8(kStringMac), o.u32(0), o.u16(1514), o.u16(0), o.u8(0);
    /* NCM 1.00 without optional capabilities. */
    o.u8(6), o.u8(kTypeCsInterface), o.u8(0x1A), o.u16(0x0100), o.u8(0);
    /* Notifications: interrupt IN 0x81, 64 bytes, every 10 frames. */
    o.u8(7), o.u8(kTypeEndpoint), o.u8(0x81), o.u8(0x03), o.u16(64), o.u8(10);
    /* Interface 1, data: alternate 0 without endpoints, alternate 1 with bulk IN 0x82, OUT 0x02. */
    o.u8(9), o.u8(kTypeInterface), o.u8(1), o.u8(0), o.u8(0), o.u8(kClassCdcData), o.u8(0), o.u8(1), o.u8(0);
    // An alternate setting is not another interface, so the configuration counts two interfaces
    // although three interface descriptors follow. The host selects this alternate to get the bulk
    // endpoints.
    o.u8(9), o.u8(kTypeInterface), o.u8(1), o.u8(1), o.u8(2), o.u8(kClassCdcData), o.u8(0), o.u8(1), o.u8(0);
    // The address's top bit is the direction, so 0x82 and 0x02 are the two directions of endpoint
    // 2. The 0x02 after each address means bulk.
    o.u8(7), o.u8(kTypeEndpoint), o.u8(0x82), o.u8(0x02), o.u16(bulk), o.u8(0);
    o.u8(7), o.u8(kTypeEndpoint), o.u8(0x02), o.u8(0x02), o.u16(bulk), o.u8(0);
}

size_t usb_network_string_descriptor(const UsbNetworkIdentity* identity, uint8_t index, const uint8_t* uid,
                                     size_t uid_len, const uint8_t mac[6], uint8_t* out) {
    // Holds 64 characters, twice what a descriptor carries; the cut to 32 comes after the switch.
    char text[2 * USB_NETWORK_STRING_CHARS_MAX + 1];
    switch(index) {
    // String 0 is a list of language codes, not text: 0x0409, US English, low byte first.
    case 0:
        out[0] = 4;
        out[1] = kTypeString;
        out[2] = 0x09;
        out[3] = 0x04;
        return 4;
    case kStringManufacturer:
        snprintf(text, sizeof(text), "%s", identity->manufacturer);
        break;
    case kStringProduct:
        snprintf(text, sizeof(text), "%s", identity->product);
        break;
    case kStringSerial:
        // Keeps text a valid empty string when uid_len is 0 and the loop does not run.
        text[0] = '\0';
        // Each pass writes two digits and a NUL that the next pass overwrites. The bound stops
        // after 32 bytes, and the later cut keeps the digits of the first 16.
        for(size_t i = 0; i < uid_len && 2 * i + 2 < sizeof(text); i++) snprintf(text + 2 * i, 3, "%02x", uid[i]);
        break;
    case kStringInterface:
        snprintf(text, sizeof(text), "%s", "Network Interface");
        break;
    case kStringMac:
        for(int i = 0; i < 6; i++) snprintf(text + 2 * i, 3, "%02X", mac[i]);
        break;
    default:
        return 0;
    }
    // Shorter texts end before this position and are unaffected. At 32 characters the length byte
    // is 2 + 64 = 66.
    text[USB_NETWORK_STRING_CHARS_MAX] = '\0';
    Out o{out};
    o.u8(uint8_t(2 + 2 * strlen(text)));
    o.u8(kTypeString);
    o.utf16(text, 0);
    return o.pos;
}

void usb_network_bos_descriptor(uint8_t out[USB_NETWORK_BOS_LEN]) {
    Out o{out};
    o.u8(5);
    o.u8(kTypeBos);
    o.u16(USB_NETWORK_BOS_LEN);
    // Three capabilities follow, and 5 + 24 + 28 + 7 gives the 64 bytes of USB_NETWORK_BOS_LEN.
    o.u8(3);

    o.u8(24);
    o.u8(kTypeDeviceCapability);
    o.u8(kCapabilityPlatform);
    o.u8(0);
    o.uuid(kWebUsbUuid);
    o.u16(0x0100);
    // The host sends this code back as bRequest, where usb_network_vendor_control compares it with
    // the same constant.
    o.u8(USB_NETWORK_VENDOR_REQUEST_WEBUSB);
    o.u8(1); /* landing page: URL index 1 */

    o.u8(28);
    o.u8(kTypeDeviceCapability);
    o.u8(kCapabilityPlatform);
    o.u8(0);
    o.uuid(kMsOs20Uuid);
    o.u32(kWindows81);
    // Tells Windows how many bytes to ask for, so it must equal the real size of the set.
    o.u16(USB_NETWORK_MS_OS_20_SET_LEN);
    o.u8(USB_NETWORK_VENDOR_REQUEST_MS_OS_20);
    o.u8(0);

    o.u8(7);
    o.u8(kTypeDeviceCapability);
    o.u8(kCapabilityUsb20Extension);
    o.u32(0); /* no link power management */
}

void usb_network_ms_os_20_set(uint8_t out[USB_NETWORK_MS_OS_20_SET_LEN]) {
    constexpr char kPropertyName[] = "DeviceInterfaceGUIDs";
    // The lengths nest: name 21 * 2 = 42, data 40 * 2 = 80, property 10 + 42 + 80 = 132, function
    // 160, configuration 168, and the whole set 178. sizeof already counts one NUL.
    constexpr uint16_t kNameLen = (sizeof(kPropertyName)) * 2;
    // One more NUL than sizeof counts, because a multi-string ends with an empty string; it
    // matches the two NULs written at the end.
    constexpr uint16_t kDataLen = (sizeof(kInterfaceGuid) + 1) * 2;
    constexpr uint16_t kPropertyLen = 10 + kNameLen + kDataLen;
    constexpr uint16_t kFunctionLen = 8 + 20 + kPropertyLen;
    constexpr uint16_t kConfigurationLen = 8 + kFunctionLen;
    static_assert(10 + kConfigurationLen == USB_NETWORK_MS_OS_20_SET_LEN);

    Out o{out};
    o.u16(10);
    o.u16(0x00); /* set header */
    o.u32(kWindows81);
    o.u16(USB_NETWORK_MS_OS_20_SET_LEN);

    o.u16(8);
    o.u16(0x01); /* configuration subset */
    o.u8(0);
    o.u8(0);
    // A subset's length covers its own header and everything nested in it, not just the header.
    o.u16(kConfigurationLen);

    o.u16(8);
    o.u16(0x02); /* function subset */
    o.u8(0); /* interface 0 */
    o.u8(0);
    o.u16(kFunctionLen);

    o.u16(20);
    o.u16(0x03); /* compatible ID */
    // The ten characters not listed are zero; they pad the ID to 8 bytes and leave the 8-byte
    // sub-compatible ID empty.
    const char compatible[16] = {'W', 'I', 'N', 'N', 'C', 'M'};
    for(char c : compatible) o.u8(uint8_t(c));

    o.u16(kPropertyLen);
    o.u16(0x04); /* registry property */
    o.u16(7); /* multi-string */
    o.u16(kNameLen);
    o.utf16(kPropertyName, 1);
    o.u16(kDataLen);
    o.utf16(kInterfaceGuid, 2);
}

int usb_network_vendor_control(UsbNetworkControlStage stage, const UsbNetworkSetup* setup, const char* hostname,
                               uint8_t* out, size_t cap) {
    if((setup->bmRequestType & kRequestTypeMask) != kRequestTypeVendor) return -1;
    // Comes before the request code is looked at, so later stages of any vendor request are
    // accepted.
    if(stage != UsbNetworkControlStageSetup) return 0;
    size_t limit = setup->wLength < cap ? setup->wLength : cap;
    if(setup->bRequest == USB_NETWORK_VENDOR_REQUEST_WEBUSB) {
        constexpr char kSuffix[] = ".local";
        size_t name_len = strnlen(hostname, 63);
        // Room for the longest name and suffix; strnlen keeps a longer hostname from overrunning
        // it.
        uint8_t url[3 + 63 + sizeof(kSuffix)];
        size_t len = 3 + name_len + (sizeof(kSuffix) - 1);
        // The length byte tells the full size even when the answer is cut: "darevur" gives 3 + 7 +
        // 6 = 16, and a host asking for 8 bytes gets 8 with 16 in the first.
        url[0] = uint8_t(len);
        url[1] = kTypeUrl;
        url[2] = kUrlSchemeHttp;
        memcpy(url + 3, hostname, name_len);
        memcpy(url + 3 + name_len, kSuffix, sizeof(kSuffix) - 1);
        size_t n = len < limit ? len : limit;
        memcpy(out, url, n);
        return int(n);
    }
    if(setup->bRequest == USB_NETWORK_VENDOR_REQUEST_MS_OS_20 &&
       setup->wIndex == USB_NETWORK_MS_OS_20_DESCRIPTOR_INDEX) {
        // Built in full on the stack first, because the builder writes all 178 bytes whatever out
        // can take.
        uint8_t set[USB_NETWORK_MS_OS_20_SET_LEN];
        usb_network_ms_os_20_set(set);
        size_t n = sizeof(set) < limit ? sizeof(set) : limit;
        memcpy(out, set, n);
        return int(n);
    }
    return -1;
}
