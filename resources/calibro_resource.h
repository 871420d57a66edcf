#pragma once
// Resource ids of Calibro.
#define IDD_CALIBRO_DIALOG 102
