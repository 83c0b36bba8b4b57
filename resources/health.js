// The console's health page script.
'use strict';
