// The window layer: application, delegate, windows, view controllers, bundles.
#pragma once

#include "QirKit/Geometry.h"
#include "QirKit/InterfaceFile.h"
#include "QirKit/NSApplication.h"
#include "QirKit/NSBundle.h"
#include "QirKit/NSClassRegistry.h"
#include "QirKit/NSViewController.h"
#include "QirKit/NSWindow.h"
