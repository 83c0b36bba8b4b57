// The certificate and key dialog: labels and examples by language; the
// program reads the inputs with the clicks of "Create" and "Exit".
(function () {
  'use strict';
  var TEXTS = {
    'en-us': {
      intro: 'Creates a new private key, a certificate request and a certificate signed by this server\'s own ' +
             'certificate authority. The common name is the domain the certificate is for.',
      pkpass: ['Pass phrase of the private key', 'leave empty for a key without pass phrase'],
      email: ['E-mail', 'postmaster@example.com'],
      cn: ['Common name (domain)', 'mail.example.com'],
      dept: ['Department', 'IT'],
      org: ['Organisation', 'Example Inc.'],
      city: ['City', 'SAN FRANCISCO'],
      province: ['State or province', 'CALIFORNIA'],
      country: ['Country code', 'US'],
      create: 'Create', exit: 'Exit'
    }
  };
  function byId(id) { return document.getElementById(id); }

  function setLang(id) {
    var t = TEXTS[id] || TEXTS['en-us'];
    byId('st_intro').textContent = t.intro;
    ['pkpass', 'email', 'cn', 'dept', 'org', 'city', 'province', 'country'].forEach(function (k) {
      byId('st_' + k).textContent = t[k][0];
      byId('ex_' + k).textContent = t[k][1];
    });
    byId('IDH_SSLKEY_BTN').textContent = t.create;
    byId('IDH_EXIT_BTN').textContent = t.exit;
  }

  QOR_DIALOG.register('setLang', setLang);
})();
