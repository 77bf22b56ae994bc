// The window layer: application, delegate, windows, view controllers, bundles.
#pragma once

#include "shell/platform/QirKit/Geometry.h"
#include "shell/platform/QirKit/InterfaceFile.h"
#include "shell/platform/QirKit/NSApplication.h"
#include "shell/platform/QirKit/NSBundle.h"
#include "shell/platform/QirKit/NSClassRegistry.h"
#include "shell/platform/QirKit/NSViewController.h"
#include "shell/platform/QirKit/NSWindow.h"
