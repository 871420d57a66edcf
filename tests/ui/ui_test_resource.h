/*
 * Numbers by which the dialog tests name their template and controls.
 */
#pragma once
#define IDD_UI_TEST 101
#define IDC_UI_EDIT 1001
#define IDC_UI_LIST 1002
