// The console's settings page script.
'use strict';
