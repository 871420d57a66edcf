/* Entry points of the proxy/stub DLL, with the class id of its factory (registered by registration.c). */
#define PROXY_CLSID_IS { 0x8df8c03a, 0xeef5, 0x47e6, { 0xbb, 0xb9, 0x41, 0x0e, 0x10, 0xa0, 0xd4, 0xde } }
#include "dlldata.c"
