#pragma once
// The interface ids of the patch client's contract. Hosts ask CreateFettle
// for IID_IFettle (or either alias); the client asks the host's sinks for
// IID_IFettleEventSink and IID_IFettleAsyncResultSink (falling back to
// IID_IOEComponentAsyncResultSink, online/IOEComponentAsyncResultSink.h).

#include <platform/Types.h>

// {D3D51292-31D2-4976-A6AA-178623A387BB}
inline constexpr IID IID_IFettle = {
    0xD3D51292, 0x31D2, 0x4976, {0xA6, 0xAA, 0x17, 0x86, 0x23, 0xA3, 0x87, 0xBB}};
// Further ids under which the client hands out IFettle.
// {ACFFF3DF-77D7-4C22-841F-438CC1AC680C}
inline constexpr IID IID_IFettleAlias1 = {
    0xACFFF3DF, 0x77D7, 0x4C22, {0x84, 0x1F, 0x43, 0x8C, 0xC1, 0xAC, 0x68, 0x0C}};
// {AB74473C-0575-4BD8-B799-95BAC67FC474}
inline constexpr IID IID_IFettleAlias2 = {
    0xAB74473C, 0x0575, 0x4BD8, {0xB7, 0x99, 0x95, 0xBA, 0xC6, 0x7F, 0xC4, 0x74}};

// {F52AB433-5FC6-4583-AF3D-4B23D588C5F8}
inline constexpr IID IID_IFettleEventSink = {
    0xF52AB433, 0x5FC6, 0x4583, {0xAF, 0x3D, 0x4B, 0x23, 0xD5, 0x88, 0xC5, 0xF8}};

// {E5BCF14B-01F1-49F1-9593-CEAF37B423D0}
inline constexpr IID IID_IFettleAsyncResultSink = {
    0xE5BCF14B, 0x01F1, 0x49F1, {0x95, 0x93, 0xCE, 0xAF, 0x37, 0xB4, 0x23, 0xD0}};

// The client's internal reply interface (the patch server's replies reach
// the client through it).
// {E7C03E95-07D9-48C2-AA9C-4AC26A5ECEBB}
inline constexpr IID IID_IFettleResponseHandler = {
    0xE7C03E95, 0x07D9, 0x48C2, {0xAA, 0x9C, 0x4A, 0xC2, 0x6A, 0x5E, 0xCE, 0xBB}};
