// The console's monitor page script.
'use strict';
