#pragma once
// Resource ids of Ferrox.
#define IDD_FERROX_DIALOG 102
#define IDC_TREE 1006
#define IDC_GROUP_OVERVIEW 1007
#define IDC_LIST 1010
#define IDC_GROUP_MONITOR 1011
#define IDC_PROGRESS 1029
